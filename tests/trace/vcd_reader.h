// Reads a Value Change Dump back, as the trace tool's tests check it: the timescale, the
// 1-bit wires by name, and each wire's changes in time order.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

struct ValueChangeDump {
    std::string timescale;                                                 // e.g. "1 us"
    std::vector<std::string> wireNames;                                    // in the order declared
    std::map<std::string, std::vector<std::pair<int64_t, bool>>> changes;  // by wire name
    std::map<std::string, std::vector<int64_t>> unknownFrom;  // when each went 'x', by name
    int64_t endUs = 0;                                        // the last time stamp
};

// The pulses of a wire: (start, width) of every stretch high, one still high at the end cut
// there.
inline std::vector<std::pair<int64_t, int64_t>> pulsesOf(const ValueChangeDump& dump,
                                                         const std::string& wire) {
    std::vector<std::pair<int64_t, int64_t>> pulses;
    int64_t riseUs = -1;
    for (const auto& [timeUs, level] : dump.changes.at(wire)) {
        if (level && riseUs < 0) riseUs = timeUs;
        if (!level && riseUs >= 0) {
            pulses.push_back({riseUs, timeUs - riseUs});
            riseUs = -1;
        }
    }
    if (riseUs >= 0) pulses.push_back({riseUs, dump.endUs - riseUs});
    return pulses;
}

// Parses text; on a malformed dump returns false and says why.
inline bool parseValueChangeDump(const std::string& text, ValueChangeDump& dump,
                                 std::string& error) {
    std::istringstream words(text);
    std::map<std::string, std::string> nameOfId;
    std::map<std::string, char> valueOf;  // by wire name, as written last
    std::string word;
    bool definitions = true;
    int64_t timeUs = -1;
    while (words >> word) {
        if (definitions) {
            if (word == "$enddefinitions") {
                words >> word;
                definitions = false;
                continue;
            }
            std::vector<std::string> body;
            for (std::string part; words >> part && part != "$end";) body.push_back(part);
            if (word == "$timescale") {
                for (const std::string& part : body) {
                    dump.timescale += (dump.timescale.empty() ? "" : " ") + part;
                }
            } else if (word == "$var") {
                if (body.size() != 4 || body[0] != "wire" || body[1] != "1") {
                    error = "not a 1-bit wire: $var " + (body.empty() ? "" : body[0]);
                    return false;
                }
                nameOfId[body[2]] = body[3];
                dump.wireNames.push_back(body[3]);
                dump.changes[body[3]];
            } else if (word[0] != '$') {
                error = "unexpected '" + word + "' in the definitions";
                return false;
            }
            continue;
        }
        if (word == "$dumpvars" || word == "$end") continue;
        if (word[0] == '#') {
            int64_t next = std::stoll(word.substr(1));
            if (next <= timeUs) {
                error = "time " + word + " does not move forward";
                return false;
            }
            timeUs = next;
            dump.endUs = timeUs;
            continue;
        }
        auto wire = nameOfId.find(word.substr(1));
        if ((word[0] != '0' && word[0] != '1' && word[0] != 'x') || wire == nameOfId.end() ||
            timeUs < 0) {
            error = "bad value change '" + word + "'";
            return false;
        }
        auto last = valueOf.find(wire->second);
        if (last != valueOf.end() && last->second == word[0]) {
            error = "'" + word + "' at #" + std::to_string(timeUs) + " repeats the level";
            return false;
        }
        valueOf[wire->second] = word[0];
        if (word[0] == 'x') {
            dump.unknownFrom[wire->second].push_back(timeUs);
        } else {
            dump.changes[wire->second].push_back({timeUs, word[0] == '1'});
        }
    }
    if (definitions) error = "no $enddefinitions";
    return !definitions;
}
