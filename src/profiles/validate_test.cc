/*
 * Table-driven tests pin the exact user-facing error texts of both validation passes. StrictVerify
 * cases cover the kinds of rejected input and show that every list element is checked, not only
 * the first. Reference cases start from one small valid document and add a rule or a group to it.
 * Two more tests require hostile inputs to fail decoding without crashing, and require the sample
 * profile that ships with the project to pass both checks.
 */
#include "profiles/validate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace ost::profiles {
namespace {

// StrictVerifyClashConfig returns exactly this text for every decode failure, including a
// top-level list.
constexpr const char* kNotYaml =
    "не удалось разобрать файл: это не корректный YAML (возможно, скачалась веб-страница, HTML или "
    "мусор)";

TEST(ValidateTest, StrictVerify) {
  struct Case {
    const char* name;
    std::string doc;
    std::string error;  // empty: accepted
  };
  // Null values count as absent for the presence test (`proxies: ~` is rejected) but as present
  // for required keys (`port: ~` passes). The capitalized legacy key passes even with a bare list
  // element, because only the lowercase lists are inspected.
  const Case cases[] = {
      {"html page", "<html><body>502 Bad Gateway</body></html>", kNotYaml},
      {"broken html", "<html>\n  <p>a: b</p>\n: x\n", kNotYaml},
      {"list at top level", "- a\n- b\n", kNotYaml},
      {"empty document", "", "формат отклонён: файл конфигурации пуст"},
      {"empty mapping", "{}", "формат отклонён: файл конфигурации пуст"},
      {"no proxies or groups", "mode: rule\nproxies: ~\n",
       "формат отклонён: не найдены proxies или proxy-groups. Это не стандартный файл подписки "
       "Clash"},
      {"providers only", "proxy-providers:\n  p: {type: http}\n", ""},
      {"old keys count", "Proxy:\n  - x\n", ""},
      {"proxies a map", "proxies:\n  a: 1\n",
       "критическая ошибка структуры: [proxies] должен быть списком узлов (Array)"},
      {"proxy not object", "proxies:\n  - a\n",
       "критическая ошибка структуры: элементы списка [proxies] должны быть объектами узлов "
       "(Object)"},
      {"first proxy without port", "proxies:\n  - {name: a, type: ss, server: h}\n",
       "семантическая проверка не пройдена: у прокси-узла отсутствует обязательное поле Clash "
       "[port]"},
      {"null key counts as present", "proxies:\n  - {name: a, type: ss, server: h, port: ~}\n", ""},
      // Every element is checked: what passes here, the server listing reads.
      {"second proxy without port",
       "proxies:\n  - {name: a, type: ss, server: h, port: 1}\n  - {name: b, type: ss, server: "
       "h}\n",
       "семантическая проверка не пройдена: у прокси-узла отсутствует обязательное поле Clash "
       "[port]"},
      {"second proxy not object", "proxies:\n  - {name: a, type: ss, server: h, port: 1}\n  - b\n",
       "критическая ошибка структуры: элементы списка [proxies] должны быть объектами узлов "
       "(Object)"},
      {"proxy name a list", "proxies:\n  - {name: [a], type: ss, server: h, port: 1}\n",
       "критическая ошибка структуры: поле [name] у прокси-узла должно быть строкой"},
      {"second group not object", "proxy-groups:\n  - {name: g, type: select}\n  - 7\n",
       "критическая ошибка структуры: элементы [proxy-groups] должны быть объектами (Object)"},
      {"second group without type", "proxy-groups:\n  - {name: g, type: select}\n  - {name: h}\n",
       "семантическая проверка не пройдена: у группы отсутствует обязательное поле [type]"},
      {"group members a map", "proxy-groups:\n  - {name: g, type: select, proxies: {a: 1}}\n",
       "критическая ошибка структуры: [proxies] группы должен быть списком строк (Array)"},
      {"group member a list", "proxy-groups:\n  - {name: g, type: select, proxies: [[a]]}\n",
       "критическая ошибка структуры: элементы [proxies] группы должны быть строками"},
      {"group providers a text", "proxy-groups:\n  - {name: g, type: select, use: p}\n",
       "критическая ошибка структуры: [use] группы должен быть списком строк (Array)"},
      {"group type a map", "proxy-groups:\n  - {name: g, type: {a: 1}}\n",
       "критическая ошибка структуры: поле [type] у группы должно быть строкой"},
      {"rules a map", "proxies: []\nrules: {a: 1}\n",
       "критическая ошибка структуры: [rules] должен быть списком строк (Array)"},
      {"null members and rules",
       "proxy-groups:\n  - {name: g, type: select, proxies: ~}\nrules: ~\n", ""},
      {"groups a map", "proxy-groups:\n  g: 1\n",
       "критическая ошибка структуры: [proxy-groups] должен быть списком групп (Array)"},
      {"group not object", "proxy-groups:\n  - g\n",
       "критическая ошибка структуры: элементы [proxy-groups] должны быть объектами (Object)"},
      {"group without name", "proxy-groups:\n  - {type: select}\n",
       "семантическая проверка не пройдена: у группы отсутствует обязательное поле [name]"},
      {"group without type", "proxy-groups:\n  - {name: g}\n",
       "семантическая проверка не пройдена: у группы отсутствует обязательное поле [type]"},
  };
  for (const auto& tc : cases) {
    auto st = StrictVerifyClashConfig(tc.doc);
    // The streamed message is evaluated only when the expectation fails, so st.error() is read
    // only when there is an error.
    if (tc.error.empty()) {
      EXPECT_TRUE(st.has_value()) << tc.name << ": " << st.error().Text();
    } else {
      // ASSERT ends the whole test at the first case that is wrongly accepted, and the remaining
      // cases do not run.
      ASSERT_FALSE(st.has_value()) << tc.name;
      EXPECT_EQ(st.error().Text(), tc.error) << tc.name;
    }
  }
}

TEST(ValidateTest, HostileInputIsAnErrorNotACrash) {
  // A million unclosed '[' characters would nest sequences a million levels deep.
  const std::string deep(1'000'000, '[');
  // Each of the ten lines b..k lists ten aliases of the line before it. Fully expanded, k would
  // hold 10 × 10^10 = 10^11 copies of x.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'k'; ++c, ++prev) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  // Built with length 3, the last input keeps its embedded zero byte. Every input must fail
  // decoding through both entry points.
  for (const std::string& doc : {deep, bomb, std::string("\xff\xfe\x00", 3)}) {
    auto st = StrictVerifyClashConfig(doc);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), kNotYaml);
    EXPECT_FALSE(ValidateClashReferencesBytes(doc).has_value());
  }
}

TEST(ValidateTest, References) {
  // The base document ends inside the proxy-groups list. A tail starting with "  - " adds a group,
  // and one starting with "rules:" adds a top-level key. Proxy 1.0 is a float scalar that the
  // group lists as the quoted text "1.0".
  const std::string base =
      "proxies:\n"
      "  - {name: A, type: ss, server: h, port: 1}\n"
      "  - {name: 1.0, type: ss, server: h, port: 1}\n"
      "proxy-providers:\n  prov: {type: http}\n"
      "rule-providers:\n  ads: {type: http}\n"
      "proxy-groups:\n"
      "  - {name: Proxy, type: select, proxies: [A, \"1.0\", REJECT-DROP], use: [prov]}\n";
  struct Case {
    const char* name;
    std::string tail;
    std::string error;
  };
  // MATCH is case-insensitive while names are not, so "proxy" fails against "Proxy". COMPATIBLE
  // fails because only COMPAT is built in. In the IP-CIDR case, the trimmed third part "A" is the
  // target.
  const Case cases[] = {
      {"built-ins and members", "rules:\n  - MATCH,Proxy\n", ""},
      {"numeric name by its text", "rules:\n  - DOMAIN,x,1.0\n", ""},
      {"match lower case", "rules:\n  - match,DIRECT\n", ""},
      {"match missing target", "rules:\n  - MATCH,proxy\n",
       "правило [MATCH,proxy] ссылается на несуществующую группу/узел: proxy"},
      {"rule-set missing provider", "rules:\n  - RULE-SET,porn,REJECT\n",
       "правило [RULE-SET,porn,REJECT] ссылается на несуществующий rule-provider: porn"},
      {"rule-set missing target", "rules:\n  - RULE-SET,ads,Nope\n",
       "правило [RULE-SET,ads,Nope] ссылается на несуществующую группу/узел: Nope"},
      {"logic rules unchecked", "rules:\n  - AND,((DOMAIN,site),(NETWORK,UDP)),Missing\n", ""},
      {"two parts skipped", "rules:\n  - DOMAIN-SUFFIX,site\n", ""},
      {"options after target", "rules:\n  - IP-CIDR,1.1.1.1/32, A ,no-resolve\n", ""},
      {"bad group member", "  - {name: G2, type: select, proxies: [COMPATIBLE]}\n",
       "группа [G2] ссылается на несуществующий узел/группу: COMPATIBLE"},
      {"bad provider", "  - {name: G3, type: select, use: [other]}\n",
       "группа [G3]: use ссылается на несуществующий provider: other"},
  };
  for (const auto& tc : cases) {
    auto st = ValidateClashReferencesBytes(base + tc.tail);
    if (tc.error.empty()) {
      EXPECT_TRUE(st.has_value()) << tc.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value()) << tc.name;
      EXPECT_EQ(st.error().Text(), tc.error) << tc.name;
    }
  }
  auto list = ValidateClashReferencesBytes("- a\n");
  ASSERT_FALSE(list.has_value());
  // rfind with position 0 is a starts-with test. Only the wrapped prefix is pinned, not the line
  // number or tag that follow it.
  EXPECT_EQ(list.error().Text().rfind("ошибка формата YAML: yaml: unmarshal errors:", 0), 0u)
      << list.error().Text();
}

TEST(ValidateTest, ShippedSampleProfilePasses) {
  // OST_SOURCE_DIR comes from the build. A file that cannot be opened leaves the stream empty,
  // which the assertion below catches before either check runs.
  std::ifstream in(std::string(OST_SOURCE_DIR) + "/examples/sample-profile.yaml");
  std::stringstream text;
  text << in.rdbuf();
  ASSERT_FALSE(text.str().empty());
  EXPECT_TRUE(StrictVerifyClashConfig(text.str()).has_value());
  EXPECT_TRUE(ValidateClashReferencesBytes(text.str()).has_value());
}

}  // namespace
}  // namespace ost::profiles
