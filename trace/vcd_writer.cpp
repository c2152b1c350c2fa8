#include "vcd_writer.h"

#include <cinttypes>
#include <vector>

#include "pwm_waveform.h"

namespace tracetool {
namespace {

using boardtrace::Channel;
using boardtrace::Event;
using boardtrace::Record;

constexpr int64_t eventPulseUs = 1;

// One 1-bit wire: its level now and, when nothing else happens, when it changes next.
struct Wire {
    std::string name;
    char id = '!';         // VCD identifier code
    int pwmIndex = -1;     // the PWM output it carries, or -1
    char value = '0';      // as written last: '0', '1', or 'x' while unknown after lost calls
    bool unknown = false;  // from lost calls on, until the output is set again
    int64_t nextChangeUs = -1;
    PwmWaveform waveform;  // PWM wires only
};

class VcdDump {
  public:
    explicit VcdDump(FILE* out) : out_(out) {}

    // Returns an index, not a reference, because adding another wire may move the vector's
    // elements. Identifiers count up from '!', so the third wire gets '#'. Wires must be added
    // before the header lists them.
    int addWire(const std::string& name, int pwmIndex = -1) {
        Wire wire;
        wire.name = name;
        wire.id = char('!' + wires_.size());
        wire.pwmIndex = pwmIndex;
        wires_.push_back(wire);
        return int(wires_.size()) - 1;
    }

    void writeHeader(const std::string& sourceName) {
        fprintf(out_, "$version k47c1-trace $end\n");
        fprintf(out_, "$comment board trace %s $end\n", sourceName.c_str());
        fprintf(out_, "$timescale 1 us $end\n");
        fprintf(out_, "$scope module k47c1 $end\n");
        for (const Wire& wire : wires_) {
            fprintf(out_, "$var wire 1 %c %s $end\n", wire.id, wire.name.c_str());
        }
        // The initial dump sets every wire to 0 at time 0, matching Wire's starting level, so
        // write can skip wires that stay low.
        fprintf(out_, "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
        for (const Wire& wire : wires_) fprintf(out_, "0%c\n", wire.id);
        fprintf(out_, "$end\n");
        writtenUs_ = 0;
    }

    // Writes every change that falls before endUs (through endUs when inclusive).
    void runUntil(int64_t endUs, bool inclusive) {
        // Takes the earliest pending change on each pass and reschedules that wire, which keeps
        // time from going backwards across wires. nextPwmEdgeAfter has to give a time past atUs,
        // or a negative one for none; otherwise the loop would not end.
        for (;;) {
            Wire* next = nullptr;
            for (Wire& wire : wires_) {
                if (wire.nextChangeUs < 0) continue;
                if (next == nullptr || wire.nextChangeUs < next->nextChangeUs) next = &wire;
            }
            if (next == nullptr || next->nextChangeUs > endUs ||
                (!inclusive && next->nextChangeUs == endUs)) {
                return;
            }
            int64_t atUs = next->nextChangeUs;
            if (next->pwmIndex >= 0) {
                write(*next, atUs, pwmLevelAt(next->waveform, atUs));
                next->nextChangeUs = nextPwmEdgeAfter(next->waveform, atUs);
            } else {
                write(*next, atUs, false);  // the end of an event's pulse
                next->nextChangeUs = -1;
            }
        }
    }

    Wire& wire(int index) { return wires_[index]; }
    std::vector<Wire>& wires() { return wires_; }

    void write(Wire& wire, int64_t atUs, bool level) {
        writeValue(wire, atUs, wire.unknown ? 'x' : level ? '1' : '0');
    }

    void writeValue(Wire& wire, int64_t atUs, char value) {
        if (wire.value == value) return;
        if (atUs != writtenUs_) {
            fprintf(out_, "#%" PRId64 "\n", atUs);
            writtenUs_ = atUs;
        }
        fprintf(out_, "%c%c\n", value, wire.id);
        wire.value = value;
    }

    void writeEnd(int64_t endUs) {
        if (endUs > writtenUs_) fprintf(out_, "#%" PRId64 "\n", endUs);
    }

  private:
    FILE* out_;
    std::vector<Wire> wires_;
    int64_t writtenUs_ = 0;
};

}  // namespace

bool writeVcd(const std::vector<Record>& records, const std::string& sourceName, FILE* out) {
    VcdDump dump(out);
    std::vector<int> pwmWires;  // by PWM index
    int busyWire = -1;
    int busyPin = -1;
    for (const Channel& channel : boardtrace::channels) {
        if (channel.kind == Channel::pwm) {
            pwmWires.push_back(
                dump.addWire(boardtrace::channelName(channel), int(pwmWires.size())));
        } else if (channel.kind == Channel::digital) {
            busyWire = dump.addWire(boardtrace::channelName(channel));
            busyPin = channel.pin;
        }
    }
    const int haltWire = dump.addWire(haltWireName);
    const int poweroffWire = dump.addWire(poweroffWireName);
    dump.writeHeader(sourceName);

    int64_t endUs = 0;
    for (size_t first = 0; first < records.size();) {
        const int64_t atUs = records[first].timeUs;
        dump.runUntil(atUs, false);
        // All calls of one moment first, then the levels they leave at that moment.
        size_t next = first;
        for (; next < records.size() && records[next].timeUs == atUs; ++next) {
            const Record& record = records[next];
            if (record.event == Event::lost) {
                // What the outputs did from here is unknown until each is set again; a width
                // set then starts its periods, as on an output set up before the trace.
                for (int index : pwmWires) {
                    dump.wire(index).unknown = true;
                    dump.wire(index).waveform.setUp = false;
                }
                dump.wire(busyWire).unknown = true;
                dump.write(dump.wire(busyWire), atUs, false);
            } else if (record.event != Event::call) {
                Wire& wire = dump.wire(record.event == Event::halt ? haltWire : poweroffWire);
                dump.write(wire, atUs, true);
                wire.nextChangeUs = atUs + eventPulseUs;
            } else if (boardtrace::pwmIndexOfPin(record.pin) >= 0) {
                Wire& wire = dump.wire(pwmWires[boardtrace::pwmIndexOfPin(record.pin)]);
                applyPwmCall(wire.waveform, record);
                if (record.function == "mraa_pwm_pulsewidth_us" ||
                    (record.function == "mraa_pwm_enable" && record.value == 0)) {
                    wire.unknown = false;
                }
            } else if (record.pin == busyPin && record.function == "mraa_gpio_write" &&
                       record.hasValue) {
                dump.wire(busyWire).unknown = false;
                dump.write(dump.wire(busyWire), atUs, record.value != 0);
            }
        }
        for (int index : pwmWires) {
            Wire& wire = dump.wire(index);
            dump.write(wire, atUs, pwmLevelAt(wire.waveform, atUs));
            wire.nextChangeUs = wire.unknown ? -1 : nextPwmEdgeAfter(wire.waveform, atUs);
        }
        endUs = atUs;
        first = next;
    }
    // The dump ends with the trace, or with the pulse of an event at its very end.
    for (const Wire& wire : dump.wires()) {
        if (wire.pwmIndex < 0 && wire.nextChangeUs > endUs) endUs = wire.nextChangeUs;
    }
    dump.runUntil(endUs, true);
    dump.writeEnd(endUs);
    return fflush(out) == 0 && !ferror(out);
}

}  // namespace tracetool
