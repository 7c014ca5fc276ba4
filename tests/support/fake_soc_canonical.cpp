// The fake SOC's own texts of a command: the canonical text its signature covers, with the
// JSON strings and RFC 3339 dates in it. Written independently of the agent's, so that a
// mistake shared by both cannot hide.
#include <cstdio>

#include "tests/support/fake_soc.h"

namespace quorvi::test {

std::string FakeSoc::json_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string FakeSoc::rfc3339(std::chrono::sys_time<std::chrono::nanoseconds> instant) {
  using namespace std::chrono;
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> time{instant - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::string out = text;
  const long long nanos = time.subseconds().count();
  if (nanos != 0) {
    char fraction[32];
    if (nanos % 1000000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%03lld", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%06lld", nanos / 1000);
    } else {
      std::snprintf(fraction, sizeof fraction, ".%09lld", nanos);
    }
    out += fraction;
  }
  out += "Z";
  return out;
}

std::string FakeSoc::canonical_text(const CommandSpec& order) {
  // std::map orders std::string keys by unsigned byte value, which is UTF-8 code point order.
  std::string params = "{";
  bool first = true;
  for (const auto& [key, value] : order.params) {
    if (!first) params += ",";
    first = false;
    params += json_string(key) + ":" + json_string(value);
  }
  params += "}";
  return "{\"id\":" + json_string(order.id) + ",\"action\":" + json_string(order.action) +
         ",\"params\":" + params + ",\"issued_at\":" + json_string(rfc3339(order.issued_at)) +
         ",\"expires_at\":" + json_string(rfc3339(order.expires_at)) +
         ",\"agent_id\":" + json_string(order.agent_id) + ",\"nonce\":" + json_string(order.nonce) + "}";
}

}  // namespace quorvi::test
