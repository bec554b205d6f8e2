// Side by side, in one run: this library's codec against Net-SNMP's library
// on the same messages.
//
//   encode_get_N_built   a complete v1 GetRequest message (community
//                        "public", request-id 12345, N NULL bindings) from
//                        a PDU already built
//   encode_get_N_build   the same, building the PDU (and releasing it) too
//   decode_response_...  a complete v1 GetResponse message, decoded and the
//                        result released: one 40-byte OCTET STRING binding,
//                        or 10 Counter bindings
//
// Without arguments (or with Google Benchmark's flags) it measures time and
// prints ns per operation for each row and the ratio Net-SNMP / ours.
// "--count ROW SIDE N" only runs N operations of one row on one side
// (SIDE: vesk or netsnmp), for an instruction counter such as callgrind:
// the difference between two counts divided by the difference of N is the
// cost of one operation (scripts/bench.sh does this).

#include <benchmark/benchmark.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "interop/netsnmp_quiet.h"
#include "tolk.h"
#include "vesk/codec.h"
#include "vesk/value.h"

namespace {

using Bytes = std::vector<unsigned char>;

[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "codec_bench: %s\n", what);
  std::exit(2);
}

// The names of the bindings: sysDescr.0 for one, sysDescr.0 to
// sysORLastChange.0 (1.3.6.1.2.1.1.k.0) for ten; ifInOctets.k for Counters.
std::vector<std::vector<uint32_t>> Names(int n, bool counters) {
  std::vector<std::vector<uint32_t>> out;
  for (int k = 1; k <= n; ++k) {
    if (counters)
      out.push_back({1, 3, 6, 1, 2, 1, 2, 2, 1, 10, static_cast<uint32_t>(k)});
    else
      out.push_back({1, 3, 6, 1, 2, 1, 1, static_cast<uint32_t>(k), 0});
  }
  return out;
}

uint32_t CounterValue(int k) { return 1000003u * static_cast<uint32_t>(k) * static_cast<uint32_t>(k); }

// --- Net-SNMP's library ---


struct NetSnmpSession {
  netsnmp_session session;
  u_char community[7] = "public";
  NetSnmpSession() {
    snmp_sess_init(&session);
    session.version = SNMP_VERSION_1;
    session.community = community;
    session.community_len = 6;
  }
};

struct NetSnmpEncoder {
  NetSnmpSession s;
  std::vector<std::vector<oid>> names;
  netsnmp_pdu *built = nullptr;
  size_t room = 65536;
  u_char *buffer = static_cast<u_char *>(std::malloc(room));
  size_t length = 0;

  explicit NetSnmpEncoder(int n) {
    for (const auto &name : Names(n, false)) names.emplace_back(name.begin(), name.end());
    built = Make();
  }
  ~NetSnmpEncoder() {
    snmp_free_pdu(built);
    std::free(buffer);
  }
  netsnmp_pdu *Make() {
    netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_GET);
    pdu->version = SNMP_VERSION_1;
    pdu->reqid = 12345;
    for (const auto &name : names) snmp_add_null_var(pdu, name.data(), name.size());
    return pdu;
  }
  void Encode(netsnmp_pdu *pdu) {
    size_t size = room, offset = 0;
    if (snmp_build(&buffer, &size, &offset, &s.session, pdu) != 0)
      die(snmp_api_errstring(s.session.s_snmp_errno));
    room = size;
    length = offset;
  }
  void Built() { Encode(built); }
  void Build() {
    netsnmp_pdu *pdu = Make();
    Encode(pdu);
    snmp_free_pdu(pdu);
  }
  Bytes Message() const {
    if (netsnmp_ds_get_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_REVERSE_ENCODE))
      return Bytes(buffer + room - length, buffer + room);
    return Bytes(buffer, buffer + length);
  }
};

struct NetSnmpDecoder {
  NetSnmpSession s;
  Bytes message;
  explicit NetSnmpDecoder(Bytes m) : message(std::move(m)) {}
  int Decode() {
    netsnmp_pdu *pdu = SNMP_MALLOC_TYPEDEF(netsnmp_pdu);
    if (snmp_parse(nullptr, &s.session, pdu, message.data(), message.size()) != 0)
      die("snmp_parse failed");
    int count = 0;
    for (netsnmp_variable_list *v = pdu->variables; v != nullptr; v = v->next_variable) ++count;
    snmp_free_pdu(pdu);
    return count;
  }
};

// --- This library ---

struct VeskEncoder {
  std::vector<std::vector<uint32_t>> sids;
  std::vector<OID> names;
  Pdu *built = nullptr;
  Authentication *auth = nullptr;

  explicit VeskEncoder(int n) : sids(Names(n, false)) {
    for (auto &s : sids) names.push_back(OID{static_cast<int32_t>(s.size()), s.data()});
    built = Make();
    static const unsigned char kPublic[] = "public";
    auth = MakeAuthentication(MakeOctetString(kPublic, 6));
    if (auth == nullptr) die("MakeAuthentication failed");
  }
  ~VeskEncoder() {
    FreePdu(built);
    FreeAuthentication(auth);
  }
  Pdu *Make() {
    Pdu *pdu = MakePdu(GET_REQUEST_TYPE, 12345, 0, 0, nullptr, nullptr, 0, 0, 0);
    if (pdu == nullptr) die("MakePdu failed");
    for (const OID &name : names)
      if (LinkVarBind(pdu, MakeVarBindWithNull(&name, nullptr)) != 0) die("binding not made");
    return pdu;
  }
  void Encode(Pdu *pdu) {
    if (BuildPdu(pdu) != 0 || BuildAuthentication(auth, pdu) != 0) die("encoding failed");
  }
  // BuildPdu encodes a PDU once; to encode the same PDU again its encoding
  // is released and its count of written bindings cleared.
  void Built() {
    Encode(built);
    FreeOctetString(built->packlet);
    built->packlet = nullptr;
    built->vb_count = 0;
  }
  void Build() {
    Pdu *pdu = Make();
    Encode(pdu);
    FreePdu(pdu);
  }
  Bytes Message() const {
    return Bytes(auth->packlet->octet_ptr, auth->packlet->octet_ptr + auth->packlet->length);
  }
};

struct VeskDecoder {
  Bytes message;
  explicit VeskDecoder(Bytes m) : message(std::move(m)) {}
  int Decode() {
    int32_t error_code = 0;
    Authentication *auth =
        ParseAuthentication(message.data(), static_cast<int32_t>(message.size()), &error_code);
    Pdu *pdu = ParsePdu(auth);
    if (pdu == nullptr) die("decoding failed");
    const int count = pdu->vb_count;
    FreePdu(pdu);
    FreeAuthentication(auth);
    return count;
  }
};

// The GetResponse messages the decoders read, written by this library's
// encoder (and checked against Net-SNMP's reading below).
Bytes ResponseMessage(bool counters) {
  Pdu *pdu = MakePdu(GET_RESPONSE_TYPE, 12345, 0, 0, nullptr, nullptr, 0, 0, 0);
  const auto names = Names(counters ? 10 : 1, counters);
  for (std::size_t i = 0; i < names.size(); ++i) {
    OID name{static_cast<int32_t>(names[i].size()), const_cast<uint32_t *>(names[i].data())};
    VarBind *vb;
    if (counters) {
      uint32_t value = CounterValue(static_cast<int>(i) + 1);
      vb = MakeVarBindWithValue(&name, nullptr, COUNTER_TYPE, &value);
    } else {
      static const char kText[] = "Platform controller, firmware 4.2.7-rc12";  // 40 bytes
      static_assert(sizeof kText - 1 == 40);
      vb = MakeVarBindWithValue(&name, nullptr, OCTET_STRING_TYPE,
                                MakeOctetString(reinterpret_cast<const unsigned char *>(kText), 40));
    }
    if (LinkVarBind(pdu, vb) != 0) die("binding not made");
  }
  static const unsigned char kPublic[] = "public";
  Authentication *auth = MakeAuthentication(MakeOctetString(kPublic, 6));
  if (BuildPdu(pdu) != 0 || BuildAuthentication(auth, pdu) != 0) die("encoding failed");
  Bytes out(auth->packlet->octet_ptr, auth->packlet->octet_ptr + auth->packlet->length);
  FreePdu(pdu);
  FreeAuthentication(auth);
  return out;
}

// --- Rows ---

enum class Side { kVesk, kNetSnmp };

struct Row {
  const char *name;
  int bindings;     // encode rows: number of NULL bindings
  bool built;       // encode rows: from a PDU already built
  bool decode;
  bool counters;    // decode rows: 10 Counters instead of one string
};

const Row kRows[] = {
    {"encode_get_1_built", 1, true, false, false},
    {"encode_get_1_build", 1, false, false, false},
    {"encode_get_10_built", 10, true, false, false},
    {"encode_get_10_build", 10, false, false, false},
    {"decode_response_string40", 0, false, true, false},
    {"decode_response_counter10", 0, false, true, true},
};

// Runs the operation of row on side: for each tick of loop (a benchmark
// state, or a plain count) once.
template <class Loop>
void RunRow(const Row &row, Side side, Loop &&loop) {
  if (row.decode) {
    const Bytes message = ResponseMessage(row.counters);
    if (side == Side::kVesk) {
      VeskDecoder d(message);
      loop([&] { benchmark::DoNotOptimize(d.Decode()); });
    } else {
      NetSnmpDecoder d(message);
      loop([&] { benchmark::DoNotOptimize(d.Decode()); });
    }
  } else if (side == Side::kVesk) {
    VeskEncoder e(row.bindings);
    if (row.built)
      loop([&] { e.Built(); });
    else
      loop([&] { e.Build(); });
  } else {
    NetSnmpEncoder e(row.bindings);
    if (row.built)
      loop([&] { e.Built(); });
    else
      loop([&] { e.Build(); });
  }
}

// Both sides must write the same octets for each encode row and read the
// same number of bindings for each decode row, so that they do the same work.
void CheckSidesAgree() {
  for (int n : {1, 10}) {
    VeskEncoder ours(n);
    NetSnmpEncoder theirs(n);
    ours.Built();
    theirs.Built();
    if (ours.Message() != theirs.Message()) die("the encoders write different messages");
    ours.Build();
    theirs.Build();
    if (ours.Message() != theirs.Message()) die("the encoders write different messages");
  }
  for (bool counters : {false, true}) {
    const Bytes message = ResponseMessage(counters);
    VeskDecoder ours(message);
    NetSnmpDecoder theirs(message);
    if (ours.Decode() != theirs.Decode()) die("the decoders read different messages");
    if (theirs.message != message) die("Net-SNMP's parser changed its input");
  }
}

class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      ns[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

int CountMode(char **argv) {
  const std::string row_name = argv[2], side_name = argv[3];
  const long n = std::strtol(argv[4], nullptr, 10);
  const Side side = side_name == "vesk" ? Side::kVesk : Side::kNetSnmp;
  for (const Row &row : kRows) {
    if (row_name != row.name) continue;
    RunRow(row, side, [n](auto &&op) {
      for (long i = 0; i < n; ++i) op();
    });
    return 0;
  }
  die("no such row");
}

}  // namespace

int main(int argc, char **argv) {
  interop::netsnmp::quiet_netsnmp();
  // Our diagnostics would go to syslog; none is expected, and none is wanted
  // in the measurement.
  setenv("TOLK_LOG", "off", 0);
  CheckSidesAgree();
  if (argc == 5 && std::strcmp(argv[1], "--count") == 0) return CountMode(argv);

  for (const Row &row : kRows) {
    for (Side side : {Side::kVesk, Side::kNetSnmp}) {
      const std::string name =
          std::string(row.name) + (side == Side::kVesk ? "/vesk" : "/netsnmp");
      benchmark::RegisterBenchmark(name.c_str(), [&row, side](benchmark::State &state) {
        RunRow(row, side, [&state](auto &&op) {
          for (auto _ : state) op();
        });
      })->Unit(benchmark::kNanosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  std::printf("\n%-28s %12s %12s %10s\n", "row", "vesk ns", "netsnmp ns", "ratio");
  for (const Row &row : kRows) {
    const std::string base = row.name;
    const auto ours = collector.ns.find(base + "/vesk");
    const auto theirs = collector.ns.find(base + "/netsnmp");
    if (ours == collector.ns.end() || theirs == collector.ns.end()) continue;
    std::printf("%-28s %12.1f %12.1f %9.2fx\n", row.name, ours->second, theirs->second,
                theirs->second / ours->second);
  }
  benchmark::Shutdown();
  return 0;
}
