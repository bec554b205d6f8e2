/*
 * Turns object identifiers and SNMP values into the text or JSON the commands print. The option
 * letters set flags in g_format, which the rendering functions read on every call, so they must be
 * set before the first binding is printed. For output, object_for finds the longest named prefix
 * of an identifier, and print_binding joins that name to the value in the chosen form. A JSON
 * array is spread over several calls through g_json_open and g_json_first, so a run of
 * print_binding calls must end with end_bindings. resolve_subtree works the other way, from text
 * to an identifier.
 */
#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "orv.h"

namespace vesk_tool {

Format g_format;

// Letters add up, so "nq" sets both flags. Each takes effect as it is read: "nx" returns false
// with numeric already set.
bool parse_output_letters(const char *letters) {
  if (*letters == '\0') return false;
  for (const char *p = letters; *p != '\0'; ++p) {
    switch (*p) {
      case 'n': g_format.numeric = true; break;
      case 'q': g_format.quick = true; break;
      case 'v': g_format.value_only = true; break;
      case 's': break;  // names carry no module prefix: the last name is the name
      default: return false;
    }
  }
  return true;
}

namespace {

// For the argument platformType this yields STplatformType, IDplatformType and the number of arcs.
// The sizeof division needs ID##n to be a true array; a pointer would give a wrong length.
#define VESKMON_OBJECT(n) {ST##n, ID##n, static_cast<int32_t>(sizeof ID##n / sizeof ID##n[0])},
const NamedObject kObjects[] = {
#include "object_names.inc"
};
#undef VESKMON_OBJECT

// The length test comes first so that the loop never reads past the end of oid. An identifier
// counts as a prefix of itself.
bool has_prefix(const OID *oid, const uint32_t *arcs, int32_t length) {
  if (oid->length < length) return false;
  for (int32_t i = 0; i < length; ++i) {
    if (oid->oid_ptr[i] != arcs[i]) return false;
  }
  return true;
}

// Group: a node of the tree above the objects. private_root: its arcs
// follow the platform's private root (the objects' R), not 1.
struct Group {
  const char *name;
  bool private_root;
  const char *arcs;
};

const Group kGroups[] = {
    {"iso", false, "1"},
    {"org", false, "1.3"},
    {"dod", false, "1.3.6"},
    {"internet", false, "1.3.6.1"},
    {"directory", false, "1.3.6.1.1"},
    {"mgmt", false, "1.3.6.1.2"},
    {"mib-2", false, "1.3.6.1.2.1"},
    {"system", false, "1.3.6.1.2.1.1"},
    {"interfaces", false, "1.3.6.1.2.1.2"},
    {"ifTable", false, "1.3.6.1.2.1.2.2"},
    {"ifEntry", false, "1.3.6.1.2.1.2.2.1"},
    {"at", false, "1.3.6.1.2.1.3"},
    {"atTable", false, "1.3.6.1.2.1.3.1"},
    {"atEntry", false, "1.3.6.1.2.1.3.1.1"},
    {"ip", false, "1.3.6.1.2.1.4"},
    {"ipAddrTable", false, "1.3.6.1.2.1.4.20"},
    {"ipAddrEntry", false, "1.3.6.1.2.1.4.20.1"},
    {"ipRouteTable", false, "1.3.6.1.2.1.4.21"},
    {"ipRouteEntry", false, "1.3.6.1.2.1.4.21.1"},
    {"ipNetToMediaTable", false, "1.3.6.1.2.1.4.22"},
    {"ipNetToMediaEntry", false, "1.3.6.1.2.1.4.22.1"},
    {"icmp", false, "1.3.6.1.2.1.5"},
    {"tcp", false, "1.3.6.1.2.1.6"},
    {"tcpConnTable", false, "1.3.6.1.2.1.6.13"},
    {"tcpConnEntry", false, "1.3.6.1.2.1.6.13.1"},
    {"udp", false, "1.3.6.1.2.1.7"},
    {"udpTable", false, "1.3.6.1.2.1.7.5"},
    {"udpEntry", false, "1.3.6.1.2.1.7.5.1"},
    {"egp", false, "1.3.6.1.2.1.8"},
    {"transmission", false, "1.3.6.1.2.1.10"},
    {"snmp", false, "1.3.6.1.2.1.11"},
    {"experimental", false, "1.3.6.1.3"},
    {"private", false, "1.3.6.1.4"},
    {"enterprises", false, "1.3.6.1.4.1"},
    // The platform's private tree, named as the MIB module names it.
    {"platform", true, ""},
    {"platformObjects", true, "1"},
    {"platformGeneral", true, "1.1"},
    {"platformConfiguration", true, "1.2"},
    {"domainTable", true, "1.3"},
    {"domainEntry", true, "1.3.1"},
    {"sysBrdGenTable", true, "1.4"},
    {"sysBrdGenEntry", true, "1.4.1"},
    {"procStateGenTable", true, "1.5"},
    {"procStateGenEntry", true, "1.5.1"},
    {"procCommGenTable", true, "1.6"},
    {"procCommGenEntry", true, "1.6.1"},
    {"cbGenTable", true, "1.7"},
    {"cbGenEntry", true, "1.7.1"},
    {"ioCabGenTable", true, "1.8"},
    {"ioCabGenEntry", true, "1.8.1"},
    {"fanTrayGenTable", true, "1.10"},
    {"fanTrayGenEntry", true, "1.10.1"},
    {"fanGenTable", true, "1.11"},
    {"fanGenEntry", true, "1.11.1"},
    {"suppBrdGenTable", true, "1.13"},
    {"suppBrdGenEntry", true, "1.13.1"},
    {"bulkPowerGenTable", true, "1.14"},
    {"bulkPowerGenEntry", true, "1.14.1"},
    {"platformModelObjects", true, "2"},
    {"sysBrdSensorTable", true, "2.1"},
    {"sysBrdSensorEntry", true, "2.1.1"},
    {"cbSensorTable", true, "2.2"},
    {"cbSensorEntry", true, "2.2.1"},
    {"centerplaneTempTable", true, "2.3"},
    {"centerplaneTempEntry", true, "2.3.1"},
    {"suppBrdSensorTable", true, "2.4"},
    {"suppBrdSensorEntry", true, "2.4.1"},
    {"idnConfTable", true, "2.5"},
    {"idnConfEntry", true, "2.5.1"},
    {"platformApplications", true, "3"},
    {"platformApp", true, "3.1"},
};

// read_arcs appends the arcs of dotted decimal text (an optional leading
// dot, one arc or more); false for anything else.
bool read_arcs(const char *text, std::vector<uint32_t> *arcs) {
  const char *p = text;
  if (*p == '.') ++p;
  // Arcs are appended as they are read, so after a false the vector may already hold the first
  // ones. Callers must not use it then.
  if (*p == '\0') return false;
  for (;;) {
    if (*p < '0' || *p > '9') return false;
    uint64_t value = 0;
    while (*p >= '0' && *p <= '9') {
      // The 64-bit value is checked after each digit, so it cannot wrap: at most 4294967295 is
      // carried into the next multiplication. 4294967296 is refused.
      value = value * 10 + static_cast<uint64_t>(*p++ - '0');
      if (value > UINT32_MAX) return false;
    }
    // The limit counts what the vector held on entry too, such as the private root put there by
    // resolve_subtree.
    if (arcs->size() == OID_MAX_SUBIDS) return false;
    arcs->push_back(static_cast<uint32_t>(value));
    if (*p == '\0') return true;
    // After a dot the loop starts again and demands a digit, so "1.3." and "1..3" are both
    // refused.
    if (*p++ != '.') return false;
  }
}

// The platform's private root: platformType's identifier is R.1.1.1.
std::vector<uint32_t> private_root() {
  // The range stops three arcs before the end of the array, which drops the 1.1.1 and keeps R. The
  // private entries of kGroups are therefore written relative to R.
  return std::vector<uint32_t>(IDplatformType,
                               IDplatformType + sizeof IDplatformType / sizeof IDplatformType[0] - 3);
}

// The caller owns the result and releases it with FreeOID, as walk does with its root.
OID *make_oid(const std::vector<uint32_t> &arcs) {
  return MakeOID(arcs.data(), static_cast<int32_t>(arcs.size()));
}

std::string dotted_numeric(const OID *oid) {
  std::string text = ".";
  return text.append(dotted(oid));
}

// ticks_of: "(ticks) H:MM:SS.hh", with "D day(s), " before it from a day on;
// with -Oq "D:H:MM:SS.hh".
std::string ticks_of(uint32_t ticks) {
  // Ticks are hundredths of a second. 9000000 ticks are 90000 seconds, or one day and 3600
  // seconds, shown as "(9000000) 1 day, 1:00:00.00", or as "1:1:00:00.00" with -Oq.
  const uint32_t seconds = ticks / 100, days = seconds / 86400;
  char text[80];
  if (g_format.quick) {
    std::snprintf(text, sizeof text, "%u:%u:%02u:%02u.%02u", days, seconds / 3600 % 24,
                  seconds / 60 % 60, seconds % 60, ticks % 100);
    return text;
  }
  // p moves past each piece written. The largest value gives 13 characters of ticks, 10 of days
  // ("497 days, ") and at most 11 of time, which fits the buffer and the limits of 24.
  char *p = text;
  p += std::snprintf(p, sizeof text, "(%u) ", ticks);
  if (days != 0) p += std::snprintf(p, 24, "%u day%s, ", days, days == 1 ? "" : "s");
  std::snprintf(p, 24, "%u:%02u:%02u.%02u", seconds / 3600 % 24, seconds / 60 % 60, seconds % 60,
                ticks % 100);
  return text;
}

std::string oid_value(const OID *oid) {
  return g_format.numeric ? dotted_numeric(oid) : name_of(oid);
}

std::string quoted_text(const OctetString *os) {
  std::string out = "\"";
  // The string is copied by its length, since an octet string need not end in a zero byte.
  out.append(reinterpret_cast<const char *>(os->octet_ptr), static_cast<size_t>(os->length));
  return out + '"';
}

// type_word is the type as snmpget shows it before a value.
std::string type_word(const ObjectSyntax *v) {
  switch (v->type) {
    case INTEGER_TYPE: return "INTEGER";
    // bare_value makes the same is_text test; the two must agree, or the label would not match the
    // form of the value.
    case OCTET_STRING_TYPE: return is_text(v->os_value) ? "STRING" : "Hex-STRING";
    case NULL_TYPE: return "NULL";
    case OBJECT_ID_TYPE: return "OID";
    case IP_ADDRESS_TYPE: return "IpAddress";
    case COUNTER_TYPE: return "Counter32";
    case GAUGE_TYPE: return "Gauge32";
    case TIME_TICKS_TYPE: return "Timeticks";
    case OPAQUE_TYPE: return "Opaque";
    default: return "";
  }
}

// bare_value is the value without its type.
std::string bare_value(const ObjectSyntax *v) {
  switch (v->type) {
    case INTEGER_TYPE: return std::to_string(v->sl_value);
    case OCTET_STRING_TYPE:
      if (is_text(v->os_value)) return quoted_text(v->os_value);
      // Without -Oq the "Hex-STRING" label marks the value as hex. The quick form quotes the hex
      // digits, as it does text.
      if (!g_format.quick) return hex_of(v->os_value);
      return std::string("\"").append(hex_of(v->os_value)).append("\"");
    case NULL_TYPE: return "";
    case OBJECT_ID_TYPE: return oid_value(v->oid_value);
    case IP_ADDRESS_TYPE: return address_of(v->os_value);
    case COUNTER_TYPE: case GAUGE_TYPE: return std::to_string(v->ul_value);
    case TIME_TICKS_TYPE: return ticks_of(v->ul_value);
    case OPAQUE_TYPE: return hex_of(v->os_value);
    default: return "(value of type " + std::to_string(v->type) + ")";
  }
}

bool g_json_open = false;
// True until the open array has its first element; it decides between an opening bracket and a
// comma.
bool g_json_first = true;

}  // namespace

const NamedObject *object_for(const OID *oid) {
  const NamedObject *best = nullptr;
  for (const NamedObject &o : kObjects) {
    // Only a strictly longer match replaces the best one, so the order of the table does not
    // matter except between entries of equal length, where the first stays.
    if ((best == nullptr || o.length > best->length) && has_prefix(oid, o.arcs, o.length))
      best = &o;
  }
  return best;
}

std::string name_of(const OID *oid) {
  if (g_format.numeric) return dotted_numeric(oid);
  const NamedObject *best = object_for(oid);
  if (best == nullptr) return dotted(oid);
  std::string out = best->name;
  // The arcs after the object's own are appended as numbers. For 1.3.6.1.2.1.1.1.0, sysDescr
  // covers the first eight arcs and the loop adds ".0".
  for (int32_t i = best->length; i < oid->length; ++i) {
    out += '.';
    out += std::to_string(oid->oid_ptr[i]);
  }
  return out;
}

// Group names are tried first, then plain numbers, and the MIB description last. The caller must
// free the identifier returned.
OID *resolve_subtree(const char *text) {
  for (const Group &g : kGroups) {
    if (std::strcmp(g.name, text) != 0) continue;
    // read_arcs appends to what is already there, so "domainEntry" becomes R.1.3.1, while
    // "ifTable" starts from an empty vector and becomes 1.3.6.1.2.1.2.2.
    std::vector<uint32_t> arcs = g.private_root ? private_root() : std::vector<uint32_t>{};
    read_arcs(g.arcs, &arcs);
    return make_oid(arcs);
  }
  std::vector<uint32_t> arcs;
  if (read_arcs(text, &arcs)) return make_oid(arcs);
  // Cleared so that an ENOENT left by an earlier call is not taken for an unknown name; walk
  // chooses its message by errno.
  errno = 0;
  OID *oid = MakeOIDFromDot(text);
  return oid;
}

// These words differ from those of type_word: a COUNTER_TYPE is "Counter" here, in JSON and in
// messages, but "Counter32" in plain output.
const char *syntax_name(int type) {
  switch (type) {
    case INTEGER_TYPE: return "INTEGER";
    case OCTET_STRING_TYPE: return "OCTET STRING";
    case NULL_TYPE: return "NULL";
    case OBJECT_ID_TYPE: return "OBJECT IDENTIFIER";
    case IP_ADDRESS_TYPE: return "IpAddress";
    case COUNTER_TYPE: return "Counter";
    case GAUGE_TYPE: return "Gauge";
    case TIME_TICKS_TYPE: return "TimeTicks";
    case OPAQUE_TYPE: return "Opaque";
    default: return "?";
  }
}

std::string value_of(const ObjectSyntax *v) {
  const std::string type = type_word(v);
  // bare_value is empty for NULL, so the general form below would give "NULL: ".
  if (v->type == NULL_TYPE) return "NULL";
  // An unknown type has no label; bare_value then names the type's number itself.
  if (type.empty()) return bare_value(v);
  return type + ": " + bare_value(v);
}

std::string json_string(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7F) {
      // Six characters and the closing zero fit. Each byte gets its own escape, so the output
      // stays plain ASCII.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + '"';
}

std::string json_binding(const OID *oid, const ObjectSyntax *v) {
  const NamedObject *object = object_for(oid);
  // The name is built here and not by name_of, which would follow -On. JSON output thus keeps the
  // object's name whatever the letters of -O.
  std::string name = dotted(oid);
  if (object != nullptr) {
    name = object->name;
    for (int32_t i = object->length; i < oid->length; ++i)
      name.append(".").append(std::to_string(oid->oid_ptr[i]));
  }
  std::string out = "{\"name\": " + json_string(name) + ", \"oid\": " + json_string(dotted(oid)) +
                    ", \"type\": " + json_string(syntax_name(v->type)) + ", \"value\": ";
  switch (v->type) {
    case INTEGER_TYPE: out += std::to_string(v->sl_value); break;
    // Time ticks stay a raw count of hundredths, without the day and hour form of ticks_of.
    case COUNTER_TYPE: case GAUGE_TYPE: case TIME_TICKS_TYPE: out += std::to_string(v->ul_value); break;
    case NULL_TYPE: out += "null"; break;
    case OBJECT_ID_TYPE: out += json_string(dotted(v->oid_value)); break;
    case IP_ADDRESS_TYPE: out += json_string(address_of(v->os_value)); break;
    case OCTET_STRING_TYPE:
      if (is_text(v->os_value)) {
        out += json_string(std::string(reinterpret_cast<const char *>(v->os_value->octet_ptr),
                                       static_cast<size_t>(v->os_value->length)));
        break;
      }
      // Octets that are not text are written as hex, and the added "hex" member lets a reader tell
      // them from text that looks like hex.
      [[fallthrough]];
    case OPAQUE_TYPE: out += json_string(hex_of(v->os_value)) + ", \"hex\": true"; break;
    default: out += "null"; break;
  }
  return out + "}";
}

void begin_bindings() {
  // Doing nothing when the array is open lets print_binding call this for each binding without
  // resetting g_json_first.
  if (!g_format.json || g_json_open) return;
  g_json_open = true;
  g_json_first = true;
}

void end_bindings() {
  if (!g_json_open) return;
  // If no element was printed, the opening bracket is still owed, so both brackets come out here.
  std::printf(g_json_first ? "[]\n" : "\n]\n");
  g_json_open = false;
}

void print_binding(const OID *oid, const ObjectSyntax *value) {
  if (g_format.json) {
    begin_bindings();
    // The line is left without a newline, because only the next call or end_bindings knows whether
    // a comma or the closing bracket follows.
    std::printf("%s  %s", g_json_first ? "[\n" : ",\n", json_binding(oid, value).c_str());
    g_json_first = false;
    return;
  }
  // The type is dropped by -Oq, not by -Ov. An INTEGER 5 prints as "INTEGER: 5" with v, "5" with
  // qv, "NAME 5" with q and "NAME = INTEGER: 5" with neither.
  const std::string shown = g_format.quick ? bare_value(value) : value_of(value);
  if (g_format.value_only) {
    std::printf("%s\n", shown.c_str());
  } else if (g_format.quick) {
    std::printf("%s %s\n", name_of(oid).c_str(), shown.c_str());
  } else {
    std::printf("%s = %s\n", name_of(oid).c_str(), shown.c_str());
  }
}

}  // namespace vesk_tool
