// The message catalogue: the template holds every printed text, a compiled
// translation changes what is printed, and texts without one print as they
// are.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "orv_snmp_internal.h"
#include "support/log_capture.h"
#include "veskmon/helpers.h"

namespace {

using vesk::test::Events;
using vesk::test::TakeEvents;

// The texts the helpers print, as the sources give them.
const std::set<std::string> kPrinted = {
    "Unable to bind object %s.%d\n",
    "Unable to get MIB object domainName.\n",
    "Illegal SNMP PDU (NULL), for %s.%d\n",
    "String \"%.*s\" is too big; have %d, need %d bytes",
    "Unable to locate domain name '%s' in MIB.\n",
    "Unable to locate processor %d in MIB.\n",
    "Cannot read KELM information from snmpd.\nCheck log and try again.\n",
};

// unquote reads the C-style string literal that starts at text[0].
std::string unquote(const std::string &text) {
  std::string out;
  for (std::size_t i = 1; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char e = text[++i];
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct Template {
  std::set<std::string> ids;
  std::set<std::string> c_format;
};

Template read_template(const char *path) {
  Template t;
  std::ifstream in(path);
  std::string line, id;
  bool in_id = false, flagged = false;
  auto finish = [&] {
    if (in_id && !id.empty()) {
      t.ids.insert(id);
      if (flagged) t.c_format.insert(id);
    }
    in_id = false;
    flagged = false;
    id.clear();
  };
  while (std::getline(in, line)) {
    if (line.rfind("#,", 0) == 0 && line.find("c-format") != std::string::npos) {
      flagged = true;
    } else if (line.rfind("msgid ", 0) == 0) {
      in_id = true;
      id = unquote(line.substr(6));
    } else if (in_id && line.rfind("\"", 0) == 0) {
      id += unquote(line);
    } else if (line.rfind("msgstr", 0) == 0) {
      finish();
    }
  }
  return t;
}

std::string printed(void (*call)()) {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  call();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(Catalogue, TemplateHoldsEveryPrintedTextAsAFormat) {
  const Template t = read_template(VESKMON_POT);
  EXPECT_EQ(t.ids, kPrinted);
  EXPECT_EQ(t.c_format, kPrinted);
}

TEST(Catalogue, TranslatedAndUntranslatedTexts) {
  vesk::orv_snmp::bind_catalogue(TEST_LOCALEDIR);
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  setenv("LANGUAGE", "de", 1);
  // Rebinding makes the catalogue see the language.
  vesk::orv_snmp::bind_catalogue(TEST_LOCALEDIR);

  EXPECT_EQ(printed([] { EXPECT_EQ(get_domain_inst("alpha", 0), -1); }),
            "Domänenname 'alpha' im MIB nicht gefunden.\n");
  // The translation's own arguments, the bounded octets among them.
  EXPECT_EQ(printed([] {
              vesk::orv_snmp::say("String \"%.*s\" is too big; have %d, need %d bytes", 3,
                                  "abcdef", 3, 6);
            }),
            "Text \"abc\" zu lang: 3 Bytes vorhanden, 6 Bytes nötig");
  // No translation of this one: printed as it stands.
  EXPECT_EQ(printed([] { vesk::orv_snmp::say("Unable to locate processor %d in MIB.\n", 5); }),
            "Unable to locate processor 5 in MIB.\n");

  // Back in the C locale, nothing is translated.
  unsetenv("LANGUAGE");
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  vesk::orv_snmp::bind_catalogue(TEST_LOCALEDIR);
  EXPECT_EQ(printed([] { EXPECT_EQ(get_domain_inst("alpha", 0), -1); }),
            "Unable to locate domain name 'alpha' in MIB.\n");
  EXPECT_EQ(TakeEvents(), Events{});
}

}  // namespace
