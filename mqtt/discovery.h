// Home Assistant's MQTT discovery: the vehicle as one device, each of its sensors, buttons
// and settings as a retained config under DISCOVERY_PREFIX/COMPONENT/NODE/OBJECT/config.
// Home Assistant reads the state from PREFIX/ID/state and PREFIX/ID/status and drives the
// vehicle through PREFIX/ID/command, PREFIX/ID/motion (a motion's name, for the seconds on
// PREFIX/ID/seconds) and PREFIX/ID/stop.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace mqttbridge {

struct DiscoveryConfig {
    std::string topic;
    nlohmann::json config;
};

std::vector<DiscoveryConfig> discoveryConfigs(const std::string& discoveryPrefix,
                                              const std::string& prefix,
                                              const std::string& vehicleId);

}  // namespace mqttbridge
