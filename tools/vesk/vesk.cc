// vesk: a small command-line example over libvesk.
//
//   vesk get [-c community] [-r request-id] OID...
//   vesk decode HEX...
//
// get builds one SNMPv1 GetRequest message with a NULL binding for each
// dotted object identifier and prints it in hex on standard output; decode
// takes a message given in hex apart and prints its version, community,
// PDU fields and bindings.

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tolk.h"
#include "vesk.h"

namespace {

constexpr int kUsageError = 2;

const char kUsage[] =
    "usage: vesk get [-c community] [-r request-id] OID...\n"
    "       vesk decode HEX...\n"
    "\n"
    "  get     build an SNMPv1 GetRequest message with one NULL binding for each\n"
    "          OID (dotted decimal, such as 1.3.6.1.2.1.1.1.0) and print it in hex\n"
    "  decode  decode an SNMPv1 message given in hex (pairs of hex digits, spaces\n"
    "          between or within the arguments allowed, as get prints it) and\n"
    "          print its version, community, PDU fields and bindings\n"
    "\n"
    "  -c community   community string (default: public, at most 8192 bytes)\n"
    "  -r request-id  request identifier, -2147483648 to 2147483647 (default: 1)\n";

int usage_error(const std::string &message) {
  std::fprintf(stderr, "vesk: %s\n%s", message.c_str(), kUsage);
  return kUsageError;
}

// parse_oid reads a dotted identifier into sids, or returns why it cannot:
// two to 128 decimal sub-identifiers of 32 bits, an optional leading dot,
// and first two that the encoder can put in its one first octet.
const char *parse_oid(const char *text, std::vector<uint32_t> *sids) {
  sids->clear();
  const char *p = text;
  if (*p == '.') ++p;
  if (*p == '\0') return "empty";
  for (;;) {
    if (*p < '0' || *p > '9') return "expected a decimal sub-identifier";
    uint64_t value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<uint64_t>(*p - '0');
      if (value > UINT32_MAX) return "sub-identifier above 4294967295";
      ++p;
    }
    if (sids->size() == OID_MAX_SUBIDS) return "more than 128 sub-identifiers";
    sids->push_back(static_cast<uint32_t>(value));
    if (*p == '\0') break;
    if (*p != '.') return "expected a dot between sub-identifiers";
    ++p;
  }
  if (sids->size() < 2) return "fewer than two sub-identifiers";
  if (uint64_t{(*sids)[0]} * 40 + (*sids)[1] >= 128)
    return "the first two sub-identifiers must make first * 40 + second below 128";
  return nullptr;
}

// parse_request_id reads a signed 32-bit decimal number.
bool parse_request_id(const char *text, int32_t *out) {
  errno = 0;
  char *end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < INT32_MIN || value > INT32_MAX)
    return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// to_stderr shows the library's diagnostics (it reports only failures) when
// no destination was chosen with TOLK_LOG.
void to_stderr(void *, int, const char *module, int, const char *text) {
  std::fprintf(stderr, "vesk: %s: %s%s", module, text,
               text[0] != '\0' && text[std::strlen(text) - 1] == '\n' ? "" : "\n");
}

// build_get makes the message; the caller releases it with
// FreeAuthentication. Null after the library has logged why.
Authentication *build_get(const std::string &community, int32_t request_id,
                          const std::vector<std::vector<uint32_t>> &oids) {
  Pdu *pdu = MakePdu(GET_REQUEST_TYPE, request_id, 0, 0, nullptr, nullptr, 0, 0, 0);
  if (pdu == nullptr) return nullptr;
  for (const auto &sids : oids) {
    OID *name = MakeOID(sids.data(), static_cast<int32_t>(sids.size()));
    VarBind *vb = name != nullptr ? MakeVarBindWithNull(name, nullptr) : nullptr;
    FreeOID(name);
    if (vb == nullptr || LinkVarBind(pdu, vb) != 0) {
      FreeVarBind(vb);
      FreePdu(pdu);
      return nullptr;
    }
  }
  Authentication *auth = nullptr;
  if (BuildPdu(pdu) == 0) {
    OctetString *text = MakeOctetString(
        reinterpret_cast<const unsigned char *>(community.data()),
        static_cast<int32_t>(community.size()));
    auth = text != nullptr ? MakeAuthentication(text) : nullptr;
    if (auth == nullptr) {
      FreeOctetString(text);
    } else if (BuildAuthentication(auth, pdu) != 0) {
      FreeAuthentication(auth);
      auth = nullptr;
    }
  }
  FreePdu(pdu);
  return auth;
}

int get(int argc, char **argv) {
  std::string community = "public";
  int32_t request_id = 1;
  optind = 1;
  opterr = 0;
  int opt;
  while ((opt = getopt(argc, argv, "+c:r:h")) != -1) {
    switch (opt) {
      case 'c':
        community = optarg;
        if (community.size() > OCTET_STRING_MAX_LENGTH)
          return usage_error("community longer than 8192 bytes");
        break;
      case 'r':
        if (!parse_request_id(optarg, &request_id))
          return usage_error(std::string("bad request-id '") + optarg + "'");
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      default: {
        const std::string flag = {'-', static_cast<char>(optopt)};
        return usage_error(optopt == 'c' || optopt == 'r' ? "option " + flag + " needs a value"
                                                          : "unknown option " + flag);
      }
    }
  }
  if (optind >= argc) return usage_error("get: no OID given");

  std::vector<std::vector<uint32_t>> oids;
  for (int i = optind; i < argc; ++i) {
    std::vector<uint32_t> sids;
    if (const char *why = parse_oid(argv[i], &sids)) {
      std::fprintf(stderr, "vesk: bad OID '%s': %s\n", argv[i], why);
      return kUsageError;
    }
    oids.push_back(std::move(sids));
  }

  Authentication *auth = build_get(community, request_id, oids);
  if (auth == nullptr) {
    std::fprintf(stderr, "vesk: cannot build the message\n");
    return 1;
  }
  const OctetString *message = auth->packlet;
  for (int32_t i = 0; i < message->length; ++i)
    std::printf(i == 0 ? "%02X" : " %02X", message->octet_ptr[i]);
  std::printf("\n");
  FreeAuthentication(auth);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// --- decode ---

// parse_hex appends the octets of text, pairs of hex digits with optional
// white space between the pairs; false for anything else.
bool parse_hex(const char *text, std::vector<unsigned char> *out) {
  int high = -1;
  for (const char *p = text; *p != '\0'; ++p) {
    const char c = *p;
    if (c == ' ' || c == '\t' || c == '\n' || c == ':') {
      if (high != -1) return false;
      continue;
    }
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    if (high == -1) {
      high = digit;
    } else {
      out->push_back(static_cast<unsigned char>(high * 16 + digit));
      high = -1;
    }
  }
  return high == -1;
}

std::string dotted(const OID *oid) {
  std::string out;
  for (int32_t i = 0; oid != nullptr && i < oid->length; ++i) {
    if (i != 0) out += '.';
    out += std::to_string(oid->oid_ptr[i]);
  }
  return out;
}

std::string hex_of(const OctetString *os) {
  std::string out;
  char two[4];
  for (int32_t i = 0; i < os->length; ++i) {
    std::snprintf(two, sizeof two, i == 0 ? "%02X" : " %02X", os->octet_ptr[i]);
    out += two;
  }
  return out;
}

// text_of shows a string in double quotes when every byte is printable
// ASCII, otherwise in hex.
std::string text_of(const OctetString *os) {
  for (int32_t i = 0; i < os->length; ++i) {
    const unsigned char c = os->octet_ptr[i];
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return os->length == 0 ? "\"\"" : hex_of(os);
  }
  std::string out;
  out.reserve(static_cast<size_t>(os->length) + 2);
  out += '"';
  out.append(reinterpret_cast<const char *>(os->octet_ptr), static_cast<size_t>(os->length));
  out += '"';
  return out;
}

std::string address_of(const OctetString *os) {
  if (os->length != 4) return hex_of(os);
  return std::to_string(os->octet_ptr[0]) + "." + std::to_string(os->octet_ptr[1]) + "." +
         std::to_string(os->octet_ptr[2]) + "." + std::to_string(os->octet_ptr[3]);
}

const char *pdu_name(int type) {
  switch (type) {
    case GET_REQUEST_TYPE: return "GetRequest";
    case GET_NEXT_REQUEST_TYPE: return "GetNextRequest";
    case GET_RESPONSE_TYPE: return "GetResponse";
    case SET_REQUEST_TYPE: return "SetRequest";
    case TRAP_TYPE: return "Trap";
    default: return "?";
  }
}

std::string value_of(const ObjectSyntax &v) {
  switch (v.type) {
    case INTEGER_TYPE: return "INTEGER: " + std::to_string(v.sl_value);
    case OCTET_STRING_TYPE: return "OCTET STRING: " + text_of(v.os_value);
    case NULL_TYPE: return "NULL";
    case OBJECT_ID_TYPE: return "OBJECT IDENTIFIER: " + dotted(v.oid_value);
    case IP_ADDRESS_TYPE: return "IpAddress: " + address_of(v.os_value);
    case COUNTER_TYPE: return "Counter: " + std::to_string(v.ul_value);
    case GAUGE_TYPE: return "Gauge: " + std::to_string(v.ul_value);
    case TIME_TICKS_TYPE: return "TimeTicks: " + std::to_string(v.ul_value);
    case OPAQUE_TYPE: return "Opaque: " + hex_of(v.os_value);
    default: return "?";
  }
}

void print_pdu(const Authentication *auth, const Pdu *pdu) {
  std::printf("version: %u\n", auth->version);
  std::printf("community: %s\n", text_of(auth->community).c_str());
  std::printf("pdu: %s (0x%02x)\n", pdu_name(pdu->type), static_cast<unsigned>(pdu->type));
  if (pdu->type == TRAP_TYPE) {
    std::printf("enterprise: %s\n", dotted(pdu->enterprise).c_str());
    std::printf("agent-addr: %s\n", address_of(pdu->agent_addr).c_str());
    std::printf("generic-trap: %d\n", pdu->generic_trap);
    std::printf("specific-trap: %d\n", pdu->specific_trap);
    std::printf("time-stamp: %u\n", pdu->time_ticks);
  } else {
    std::printf("request-id: %d\n", pdu->request_id);
    std::printf("error-status: %d\n", pdu->error_status);
    std::printf("error-index: %d\n", pdu->error_index);
  }
  std::printf("bindings: %d\n", pdu->vb_count);
  for (const VarBind *vb = pdu->vb_list; vb != nullptr; vb = vb->next)
    std::printf("  %s = %s\n", dotted(vb->name).c_str(), value_of(vb->value).c_str());
}

int decode(int argc, char **argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::vector<unsigned char> message;
  for (int i = 1; i < argc; ++i) {
    if (!parse_hex(argv[i], &message))
      return usage_error(std::string("decode: bad hex '") + argv[i] + "'");
  }
  if (message.empty()) return usage_error("decode: no message given");
  if (message.size() > INT32_MAX) return usage_error("decode: message too long");

  int32_t error_code = 0;
  Authentication *auth =
      ParseAuthentication(message.data(), static_cast<int32_t>(message.size()), &error_code);
  Pdu *pdu = auth != nullptr ? ParsePdu(auth) : nullptr;
  if (pdu == nullptr) {
    FreeAuthentication(auth);
    std::fprintf(stderr, error_code == 10 ? "vesk: not an SNMPv1 message\n"
                                          : "vesk: cannot decode the message\n");
    return 1;
  }
  print_pdu(auth, pdu);
  FreePdu(pdu);
  FreeAuthentication(auth);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  const char *log = std::getenv("TOLK_LOG");
  if (log == nullptr || *log == '\0') tolk_set_sink(to_stderr, nullptr);

  if (argc < 2) return usage_error("no command given");
  const std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "get") return get(argc - 1, argv + 1);
  if (command == "decode") return decode(argc - 1, argv + 1);
  return usage_error("unknown command '" + command + "'");
}
