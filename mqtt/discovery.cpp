/*
 * Builds the Home Assistant entity configs for one vehicle as plain data; nothing here talks to
 * the broker. A local helper adds the fields the entities share, and each call to it supplies only
 * what differs. The bridge publishes the list retained when it goes online, and the removal run
 * builds the same list again to send an empty payload to each topic. The result must therefore
 * depend on the arguments and the motion table alone.
 */
#include "discovery.h"

#include <algorithm>

#include "command_encoding.h"

namespace mqttbridge {

namespace cs = commandsource;
using nlohmann::json;

std::vector<DiscoveryConfig> discoveryConfigs(const std::string& discoveryPrefix,
                                              const std::string& prefix,
                                              const std::string& vehicleId) {
    const std::string base = prefix + "/" + vehicleId + "/";
    // One topic level of the id's characters, for this prefix and id.
    std::string node = "k47c1_" + prefix + "_" + vehicleId;
    // A prefix may have several levels, but the node must be one: prefix a/b with id v1 gives
    // k47c1_a_b_v1.
    std::replace(node.begin(), node.end(), '/', '_');
    const json device = {{"identifiers", json::array({node})},
                         {"name", vehicleId},
                         {"manufacturer", "K47C1"},
                         {"model", "K47C1 robot vehicle"}};
    std::vector<DiscoveryConfig> configs;
    // The config comes by value, so the shared fields go into the helper's own copy.
    auto add = [&](const std::string& component, const std::string& object, const std::string& name,
                   json config) {
        config["name"] = name;
        config["unique_id"] = node + "_" + object;
        config["object_id"] = vehicleId + "_" + object;
        config["device"] = device;
        config["availability_topic"] = base + "status";
        config["payload_available"] = "online";
        config["payload_not_available"] = "offline";
        // Renaming a component or object changes this topic, and a config retained under the old
        // one is then no longer reached by the removal.
        configs.push_back(
            {discoveryPrefix + "/" + component + "/" + node + "/" + object + "/config", config});
    };
    add("sensor", "battery", "Battery",
        {{"state_topic", base + "state"},
         {"value_template", "{{ value_json.battery.reading if value_json.battery else none }}"},
         {"state_class", "measurement"},
         {"icon", "mdi:battery"}});
    add("sensor", "controller", "Controller",
        {{"state_topic", base + "state"}, {"value_template", "{{ value_json.controller }}"}});
    add("sensor", "last_outcome", "Last command",
        {{"state_topic", base + "state"},
         {"value_template", "{{ value_json.last.outcome if value_json.last else '' }}"}});
    for (const cs::MotionRow& row : cs::motionTable) {
        if (row.motion == cs::Motion::none) continue;
        std::string object = row.name;
        // Only the object and the shown name are rewritten; the payload stays row.name, which the
        // bridge reads back as the motion.
        std::replace(object.begin(), object.end(), '-', '_');
        std::string name = row.name;
        // Needs a name that starts with a lowercase ASCII letter: 'f' - 'a' + 'A' is 'F'.
        name[0] = char(name[0] - 'a' + 'A');
        std::replace(name.begin(), name.end(), '-', ' ');
        add("button", object, name,
            {{"command_topic", base + "motion"}, {"payload_press", row.name}, {"qos", 1}});
    }
    // Kept on the broker, so that the bridge finds it again after a restart.
    add("number", "seconds", "Seconds",
        {{"command_topic", base + "seconds"},
         {"state_topic", base + "seconds"},
         {"min", 0},
         {"max", cs::maxSeconds},
         {"step", 0.5},
         {"mode", "box"},
         {"unit_of_measurement", "s"},
         {"retain", true},
         {"qos", 1}});
    // The options are strings, but the template puts the value in unquoted: choosing 5 sends
    // {"camera": 5}, a number.
    add("select", "camera", "Camera",
        {{"command_topic", base + "command"},
         {"command_template", "{\"camera\": {{ value }}}"},
         {"options", json::array({"4", "5", "6"})},
         {"optimistic", true},
         {"qos", 1}});
    add("select", "headlight", "Headlight",
        {{"command_topic", base + "command"},
         {"command_template", "{\"headlight\": {{ value }}}"},
         {"options", json::array({"0", "1", "2", "3", "4"})},
         {"optimistic", true},
         {"qos", 1}});
    // Has its own topic, which the bridge acts on at once instead of queueing.
    add("button", "stop", "Stop",
        {{"command_topic", base + "stop"},
         {"payload_press", "stop"},
         {"qos", 1},
         {"icon", "mdi:stop-circle"}});
    return configs;
}

}  // namespace mqttbridge
