/*
 * Runs the decoder as a child process and turns its PDML output into DecodedFrame records.
 * ReadWithTshark collects complete lines, starts a frame at each packet element and passes field
 * lines to Field, which extracts attributes with Attribute and stores them in the newest frame.
 * The order of the output matters: a binding's name creates the binding, and the value that
 * follows is attached to the last one.
 */
#include "interop/tshark_reader.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace interop {
namespace {

// The decoder's expert severities (Note is 0x00400000) and its Malformed group.
constexpr long kSeverityWarning = 0x00600000;
constexpr long kGroupMalformed = 0x07000000;

// Attribute returns the XML-unescaped value of attr="..." on the line, and
// whether it was there.
bool Attribute(const std::string &line, const char *attr, std::string *out) {
  // The leading space and the trailing equals sign and quote make the match exact: looking for
  // name does not hit showname, and looking for show does not hit showname either.
  const std::string key = std::string(" ") + attr + "=\"";
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return false;
  const std::size_t from = at + key.size();
  // A quote inside an attribute value is escaped in XML, so the next plain quote ends the value.
  const std::size_t to = line.find('"', from);
  if (to == std::string::npos) return false;
  out->clear();
  for (std::size_t i = from; i < to; ++i) {
    if (line[i] != '&') {
      out->push_back(line[i]);
      continue;
    }
    // The entity name lies between the ampersand and the semicolon. Moving i to the semicolon lets
    // the loop's increment step past it. A name other than the four tested yields an apostrophe.
    const std::size_t semi = line.find(';', i);
    const std::string entity = line.substr(i + 1, semi - i - 1);
    out->push_back(entity == "quot" ? '"' : entity == "amp" ? '&' : entity == "lt" ? '<'
                   : entity == "gt" ? '>' : '\'');
    i = semi;
  }
  return true;
}

// Two digits make one byte, so 0a01 gives 10 and 1. An empty string gives no bytes, and a lone
// last digit is ignored.
Bytes FromHex(const std::string &hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

Sids FromDotted(const std::string &text) {
  Sids out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = text.find('.', i);
    if (next == std::string::npos) next = text.size();
    out.push_back(static_cast<std::uint32_t>(std::stoul(text.substr(i, next - i))));
    i = next + 1;
  }
  return out;
}

// Gives the BER tag for a value field's name, or -1 for any other field, which Field then ignores.
// IpAddress and Gauge are each reached from two field names.
int ValueTag(const std::string &field) {
  if (field == "snmp.value.int") return 0x02;
  if (field == "snmp.value.octets") return 0x04;
  if (field == "snmp.value.null") return 0x05;
  if (field == "snmp.value.oid") return 0x06;
  if (field == "snmp.value.ipv4" || field == "snmp.value.addr") return 0x40;
  if (field == "snmp.value.counter") return 0x41;
  if (field == "snmp.value.g32" || field == "snmp.value.u32") return 0x42;
  if (field == "snmp.value.timeticks") return 0x43;
  if (field == "snmp.value.opaque") return 0x44;
  return -1;
}

void Field(const std::string &line, DecodedFrame *frame) {
  std::string name, show, value, severity, group;
  if (!Attribute(line, "name", &name)) return;
  // show holds the decoded display text and value the raw bytes in hex. Octets are taken from
  // value so that unprintable bytes survive. A missing attribute leaves its string empty.
  Attribute(line, "show", &show);
  Attribute(line, "value", &value);
  Message &m = frame->message;
  if (name == "_ws.malformed") {
    std::string text;
    Attribute(line, "showname", &text);
    frame->problems.push_back("malformed: " + text);
  } else if (name == "_ws.expert") {
    std::string text;
    Attribute(line, "showname", &text);
    // The severity and group follow as child fields; the showname names both.
    if (text.find("/Malformed)") != std::string::npos || text.find("(Warning/") != std::string::npos ||
        text.find("(Error/") != std::string::npos)
      frame->problems.push_back(text);
  } else if (name == "_ws.expert.severity" || name == "_ws.expert.group") {
    const long number = std::strtol(show.c_str(), nullptr, 10);
    // Severity is compared as a threshold and the group for equality. Both numbers are read as
    // decimal, so 6291456 is the lowest severity that counts.
    if ((name == "_ws.expert.severity" && number >= kSeverityWarning) ||
        (name == "_ws.expert.group" && number == kGroupMalformed)) {
      // These fields serve only as a fallback: once the frame has a problem, another entry would
      // merely repeat it with less detail.
      if (frame->problems.empty()) frame->problems.push_back(name + " " + show);
    }
  } else if (name == "snmp.version") {
    frame->has_snmp = true;
    m.version = std::stol(show);
  } else if (name == "snmp.community") {
    m.community = FromHex(value);
  } else if (name == "snmp.data") {
    // The field shows the index of the PDU choice, which is also the low part of its tag: 0 gives
    // 0xA0, a GetRequest, and 4 gives 0xA4, a Trap.
    m.pdu_type = 0xA0 + std::stoi(show);
  } else if (name == "snmp.request_id") {
    m.request_id = static_cast<std::int32_t>(std::stol(show));
  } else if (name == "snmp.error_status") {
    m.error_status = static_cast<std::int32_t>(std::stol(show));
  } else if (name == "snmp.error_index") {
    m.error_index = static_cast<std::int32_t>(std::stol(show));
  } else if (name == "snmp.enterprise") {
    m.enterprise = FromDotted(show);
  } else if (name == "snmp.agent_addr") {
    m.agent_addr = FromHex(value);
  } else if (name == "snmp.generic_trap") {
    m.generic_trap = static_cast<std::int32_t>(std::stol(show));
  } else if (name == "snmp.specific_trap") {
    m.specific_trap = static_cast<std::int32_t>(std::stol(show));
  } else if (name == "snmp.time_stamp") {
    m.time_ticks = static_cast<std::uint32_t>(std::stoul(show));
  } else if (name == "snmp.name") {
    Binding b;
    b.name = FromDotted(show);
    // The binding starts out with the default type NULL and keeps it until a value field arrives.
    m.bindings.push_back(std::move(b));
  } else if (const int tag = ValueTag(name); tag != -1 && !m.bindings.empty()) {
    Binding &b = m.bindings.back();
    b.type = tag;
    switch (tag) {
      case 0x02: case 0x41: case 0x42: case 0x43:
        // A 64-bit read covers both the negative INTEGER values and the unsigned ones up to
        // 4294967295.
        b.number = std::stoll(show);
        break;
      case 0x04: case 0x40: case 0x44:
        b.octets = FromHex(value);
        break;
      case 0x06:
        b.oid = FromDotted(show);
        break;
      default:
        break;
    }
  }
}

}  // namespace

std::vector<DecodedFrame> ReadWithTshark(const std::string &tshark, const std::string &pcap,
                                         std::string *why) {
  // -n: no name resolution; PDML lists every field in order, bindings as
  // a name followed by its value.
  const std::string command = "'" + tshark + "' -n -r '" + pcap + "' -T pdml 2>" + pcap + ".err";
  // The child's error output goes to a file beside the capture, so it cannot mix with the PDML
  // read here.
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) {
    *why = "cannot run " + command;
    return {};
  }
  std::vector<DecodedFrame> frames;
  std::string line;
  char chunk[4096];
  while (std::fgets(chunk, sizeof chunk, pipe.get()) != nullptr) {
    line += chunk;
    // One fgets call returns at most 4095 characters, and a long hex value can exceed that. Pieces
    // are joined until the newline arrives, so Field sees whole elements.
    if (line.back() != '\n') continue;
    if (line.find("<packet>") != std::string::npos) {
      frames.emplace_back();
    } else if (!frames.empty() && line.find("<field ") != std::string::npos) {
      Field(line, &frames.back());
    } else if (!frames.empty() && line.find("<proto name=\"_ws.malformed\"") != std::string::npos) {
      // A malformed packet can be reported as a proto element instead of a field. Its attributes
      // have the same form, so Field handles both.
      Field(line, &frames.back());
    }
    line.clear();
  }
  // The exit status is available only from pclose, and release keeps the deleter from closing the
  // pipe again. A non-zero status discards the frames read so far, since they may be incomplete.
  const int status = pclose(pipe.release());
  if (status != 0) {
    *why = command + " exited with status " + std::to_string(WEXITSTATUS(status));
    return {};
  }
  return frames;
}

}  // namespace interop
