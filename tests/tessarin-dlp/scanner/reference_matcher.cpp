#include "tests/tessarin-dlp/scanner/reference_matcher.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>

namespace quorvi::dlp::test {
namespace {

using Cont = std::function<bool(std::size_t)>;
using Node = std::function<bool(const std::u32string&, std::size_t, const Cont&)>;

bool word(char32_t c) {
  const auto mask = U_MASK(u_charType(static_cast<UChar32>(c)));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}
bool digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }
bool space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }
char32_t fold(char32_t c) {
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

Node cls(std::function<bool(char32_t)> pred) {
  return [pred](const std::u32string& t, std::size_t p, const Cont& k) {
    return p < t.size() && pred(t[p]) && k(p + 1);
  };
}
Node in(std::u32string_view set, bool caseless = false) {
  std::u32string s(set);
  return cls([s, caseless](char32_t c) {
    for (char32_t x : s) {
      if (x == c || (caseless && fold(x) == fold(c))) return true;
    }
    return false;
  });
}
std::u32string range(char32_t a, char32_t b) {
  std::u32string s;
  for (char32_t c = a; c <= b; ++c) s.push_back(c);
  return s;
}
Node lit(std::u32string_view s, bool caseless = false) {
  std::u32string text(s);
  return [text, caseless](const std::u32string& t, std::size_t p, const Cont& k) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (p + i >= t.size()) return false;
      if (t[p + i] != text[i] && !(caseless && fold(t[p + i]) == fold(text[i]))) return false;
    }
    return k(p + text.size());
  };
}
Node seq(std::vector<Node> parts) {
  auto shared = std::make_shared<std::vector<Node>>(std::move(parts));
  return [shared](const std::u32string& t, std::size_t p, const Cont& k) {
    std::function<bool(std::size_t, std::size_t)> step = [&](std::size_t i, std::size_t q) -> bool {
      if (i == shared->size()) return k(q);
      return (*shared)[i](t, q, [&](std::size_t r) { return step(i + 1, r); });
    };
    return step(0, p);
  };
}
Node alt(std::vector<Node> options) {
  return [options](const std::u32string& t, std::size_t p, const Cont& k) {
    for (const Node& o : options) {
      if (o(t, p, k)) return true;
    }
    return false;
  };
}
Node rep(Node n, int min, int max) {  // greedy
  return [n, min, max](const std::u32string& t, std::size_t p, const Cont& k) {
    std::function<bool(int, std::size_t)> go = [&](int count, std::size_t q) -> bool {
      if (count < max && n(t, q, [&](std::size_t r) { return r != q && go(count + 1, r); })) return true;
      return count >= min && k(q);
    };
    return go(0, p);
  };
}
Node opt(Node n) { return rep(std::move(n), 0, 1); }
Node wb() {
  return [](const std::u32string& t, std::size_t p, const Cont& k) {
    const bool before = p > 0 && word(t[p - 1]);
    const bool after = p < t.size() && word(t[p]);
    return before != after && k(p);
  };
}

const std::u32string kUpper = range(U'A', U'Z'), kLower = range(U'a', U'z'), kDigits = range(U'0', U'9');

Node pattern(DetectorId id) {
  const Node d = cls(digit), s = cls(space);
  const std::u32string alnum = kUpper + kLower + kDigits;
  switch (id) {
    case DetectorId::kCreditCard:
      return seq({wb(), rep(seq({d, opt(in(U" -"))}), 12, 18), d, wb()});
    case DetectorId::kIban:
      return seq({wb(), rep(in(kUpper), 2, 2), rep(d, 2, 2), rep(in(kUpper + kDigits + U" "), 11, 30), wb()});
    case DetectorId::kFrenchNir:
      return seq({wb(), in(U"12"), opt(s), rep(d, 2, 2), opt(s), rep(d, 2, 2), opt(s), rep(d, 2, 5), opt(s),
                  rep(d, 3, 3), opt(s), rep(d, 2, 2), wb()});
    case DetectorId::kEmail:
      return seq({wb(), rep(in(alnum + U"._%+-"), 1, INT_MAX), lit(U"@"), rep(in(alnum + U".-"), 1, INT_MAX),
                  lit(U"."), rep(in(kUpper + kLower), 2, INT_MAX), wb()});
    case DetectorId::kPhoneFr:
      return seq(
          {wb(), lit(U"0"), in(range(U'1', U'9')), rep(seq({opt(in(U" .-")), rep(d, 2, 2)}), 4, 4), wb()});
    case DetectorId::kAwsKey:
      return seq({wb(), lit(U"AKIA"), rep(in(kDigits + kUpper), 16, 16), wb()});
    case DetectorId::kGcpKey:
      return seq({wb(), lit(U"AIza"), rep(in(alnum + U"_-"), 35, 35), wb()});
    case DetectorId::kAzureKey:
      return seq({wb(), rep(in(alnum + U"+/"), 86, 86), lit(U"=="), wb()});
    case DetectorId::kJwt: {
      const Node b = in(alnum + U"_-");
      return seq({wb(), lit(U"eyJ"), rep(b, 10, INT_MAX), lit(U"."), lit(U"eyJ"), rep(b, 10, INT_MAX),
                  lit(U"."), rep(b, 10, INT_MAX), wb()});
    }
    case DetectorId::kPrivateKeyBlock:
      return seq(
          {lit(U"-----BEGIN "),
           opt(seq({alt({lit(U"RSA"), lit(U"EC"), lit(U"DSA"), lit(U"OPENSSH"), lit(U"PGP")}), lit(U" ")})),
           lit(U"PRIVATE KEY-----")});
    case DetectorId::kGenericApiKey: {
      const Node sep = opt(in(U"_-"));
      const Node words = alt({seq({lit(U"api", true), sep, lit(U"key", true)}),
                              seq({lit(U"secret", true), sep, lit(U"key", true)}),
                              seq({lit(U"access", true), sep, lit(U"token", true)}), lit(U"bearer", true)});
      const Node quote = opt(in(U"'\""));
      return seq({wb(), words, rep(s, 0, INT_MAX), in(U":="), rep(s, 0, INT_MAX), quote,
                  rep(in(alnum + U"_-", true), 20, INT_MAX), quote});
    }
  }
  return {};
}

}  // namespace

std::vector<Match> reference_find_all(DetectorId id, std::string_view text) {
  std::u32string t;
  std::vector<std::size_t> offsets;  // byte offset of each code point, then the end
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(text.size());) {
    offsets.push_back(static_cast<std::size_t>(i));
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<std::int32_t>(text.size()), c);
    t.push_back(static_cast<char32_t>(c));
  }
  offsets.push_back(text.size());
  const Node p = pattern(id);
  std::vector<Match> found;
  for (std::size_t start = 0; start <= t.size();) {
    std::size_t end = 0;
    if (p(t, start, [&](std::size_t e) {
          end = e;
          return true;
        })) {
      found.push_back(Match{offsets[start], offsets[end]});
      start = end > start ? end : start + 1;
    } else {
      ++start;
    }
  }
  return found;
}

}  // namespace quorvi::dlp::test
