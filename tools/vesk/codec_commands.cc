// The commands that work on messages alone, with no agent: encode builds a
// GetRequest message and prints it in hex, decode takes one apart.

#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"

namespace vesk_tool {
namespace {

// Turns a command line into an SNMPv1 GetRequest in hex, and hex back into a readable listing.
// encode checks its options and OIDs first, then build_get assembles the PDU and wraps it with the
// community, and the finished bytes are printed. decode gathers its arguments into one buffer,
// parses the outer message and then the PDU inside it, and hands both to print_pdu, which formats
// the fields through the small helpers. Bad input ends in a usage error before any message is
// built or parsed.
int encode(int argc, char **argv);
int decode(int argc, char **argv);

// Looks at the first argument only, so a later -h reaches decode's hex parser and is rejected
// there.
bool wants_help(int argc, char **argv) {
  return argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0);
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
    // The name is released whether or not the binding was made, so this relies on the binding not
    // keeping the pointer.
    FreeOID(name);
    // A binding that was not linked is not yet part of the PDU and has to be freed by itself; once
    // linked, it is left to FreePdu.
    if (vb == nullptr || LinkVarBind(pdu, vb) != 0) {
      FreeVarBind(vb);
      FreePdu(pdu);
      return nullptr;
    }
  }
  Authentication *auth = nullptr;
  // The PDU has to be encoded before BuildAuthentication can wrap it in the message.
  if (BuildPdu(pdu) == 0) {
    OctetString *text = MakeOctetString(
        reinterpret_cast<const unsigned char *>(community.data()),
        static_cast<int32_t>(community.size()));
    auth = text != nullptr ? MakeAuthentication(text) : nullptr;
    // Without an Authentication the community string still belongs to this function; with one, it
    // goes when FreeAuthentication is called.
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

int encode(int argc, char **argv) {
  std::string community = g_community;
  int32_t request_id = 1;
  // getopt keeps its position in a global, so the scan is set to start just after the command's
  // name, whatever was parsed before.
  optind = 1;
  // Silences getopt's own messages, since the default case below reports the error.
  opterr = 0;
  int opt;
  while ((opt = getopt(argc, argv, "+c:r:h")) != -1) {
    switch (opt) {
      case 'c':
        // The copy must come before the memset, which clears the argument itself and takes its
        // length from the copy.
        community = optarg;
        std::memset(optarg, 0, community.size());  // out of the process list, as vesk -c
        if (community.size() > OCTET_STRING_MAX_LENGTH)
          return usage_error("encode: community longer than 8192 bytes");
        break;
      case 'r':
        // Negative values are accepted: in "-r -5", getopt takes -5 as the value of -r.
        if (!parse_int32(optarg, &request_id))
          return usage_error(std::string("encode: bad request-id '") + optarg + "'");
        break;
      case 'h':
        print_command_usage(kCodecCommands[0]);
        return kOk;
      default: {
        // getopt returns '?' both for an unknown option and for a missing value, so optopt tells
        // them apart: a bare -r at the end gives "option -r needs a value".
        const std::string flag = {'-', static_cast<char>(optopt)};
        return usage_error(optopt == 'c' || optopt == 'r'
                               ? "encode: option " + flag + " needs a value"
                               : "encode: unknown option " + flag);
      }
    }
  }
  if (optind >= argc) return usage_error("encode: no OID given");

  std::vector<std::vector<uint32_t>> oids;
  for (int i = optind; i < argc; ++i) {
    std::vector<uint32_t> sids;
    if (const char *why = parse_oid(argv[i], &sids))
      return usage_error(std::string("encode: bad OID '") + argv[i] + "': " + why);
    oids.push_back(std::move(sids));
  }

  Authentication *auth = build_get(community, request_id, oids);
  if (auth == nullptr) return failure("encode: cannot build the message");
  // Borrowed from auth, so it must be printed before auth is freed.
  const OctetString *message = auth->packlet;
  // The space goes before each byte but the first, giving for example "30 26", which decode can
  // read back.
  for (int32_t i = 0; i < message->length; ++i)
    std::printf(i == 0 ? "%02X" : " %02X", message->octet_ptr[i]);
  std::printf("\n");
  FreeAuthentication(auth);
  return kOk;
}

// text_of shows a string in double quotes when every byte is printable
// ASCII other than a quote or backslash, otherwise in hex.
std::string text_of(const OctetString *os) {
  if (os->length == 0) return "\"\"";
  if (!is_text(os)) return hex_of(os);
  for (int32_t i = 0; i < os->length; ++i) {
    // A quote or backslash sends the whole string to hex, so the quoted form never needs escapes.
    if (os->octet_ptr[i] == '"' || os->octet_ptr[i] == '\\') return hex_of(os);
  }
  std::string out;
  out.reserve(static_cast<size_t>(os->length) + 2);
  out += '"';
  out.append(reinterpret_cast<const char *>(os->octet_ptr), static_cast<size_t>(os->length));
  out += '"';
  return out;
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

// The type decides which member is read, so a new type needs a case with its matching member.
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
  // A trap carries its own header fields in place of the request-id and error fields, so only one
  // set is printed.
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
  if (wants_help(argc, argv)) {
    print_command_usage(kCodecCommands[1]);
    return kOk;
  }
  std::vector<unsigned char> message;
  // The arguments append to one buffer, so "30" "26" and "30 26" give the same two bytes, but a
  // pair cannot be split across arguments.
  for (int i = 1; i < argc; ++i) {
    if (!parse_hex(argv[i], &message))
      return usage_error(std::string("decode: bad hex '") + argv[i] + "'");
  }
  if (message.empty()) return usage_error("decode: no message given");
  // Keeps the cast to int32_t below from changing the length.
  if (message.size() > INT32_MAX) return usage_error("decode: message too long");

  int32_t error_code = 0;
  Authentication *auth =
      ParseAuthentication(message.data(), static_cast<int32_t>(message.size()), &error_code);
  Pdu *pdu = auth != nullptr ? ParsePdu(auth) : nullptr;
  if (pdu == nullptr) {
    // Reached when either stage fails; if only ParsePdu did, auth is still held and must be
    // released.
    FreeAuthentication(auth);
    // error_code is passed only to the first stage and starts at 0, so the general message is used
    // unless that call set it to 10.
    return failure(error_code == 10 ? "decode: not an SNMPv1 message"
                                    : "decode: cannot decode the message");
  }
  print_pdu(auth, pdu);
  FreePdu(pdu);
  FreeAuthentication(auth);
  return kOk;
}

}  // namespace

// encode and decode print their help through indexes 0 and 1 of this table, so reordering the
// entries means changing those too.
const std::vector<Command> kCodecCommands = {
    {"encode", "[-c COMMUNITY] [-r REQUEST-ID] OID...",
     "print in hex the GetRequest message for the OIDs (NULL values)", encode},
    {"decode", "HEX...", "take apart an SNMPv1 message given in hex", decode},
};

}  // namespace vesk_tool
