// Generated text for the DLP benchmarks, as files copied off a workstation look: prose in
// several languages, CSV exports with numbers and dates, JSON log lines, source code, base64
// blobs, a few findings and a few ill-formed UTF-8 sequences per MiB, and the same text as an
// ISO-8859-1 file (an ill-formed sequence at every accented letter). The same seed gives the
// same bytes on every machine (only the generator's raw output is used, no distributions).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "common/text.h"

namespace quorvi::bench {

struct CorpusOptions {
  bool ascii_only = false;  // English prose only and no ill-formed bytes
  // Prose alone (with its findings), in French, German or Spanish with English now and then:
  // about one accented letter in 45 bytes.
  bool western_prose = false;
  std::size_t ill_formed_per_mib = 12;
  std::uint64_t seed = 20261213;
};

namespace corpus_detail {

constexpr std::size_t kMiB = 1024 * 1024;

inline constexpr std::array<std::string_view, 5> kEnglish{
    "The quarterly report shows steady growth across all regions, with costs kept under control. ",
    "Please review the attached draft before Thursday; the board meets at 10:30 in room 4. ",
    "Shipping was delayed by two days because the warehouse inventory count did not match. ",
    "We agreed to renew the contract for another 12 months at the same rate as last year. ",
    "Version 3.2 fixes the crash reported by three customers when exporting large files. ",
};
inline constexpr std::array<std::string_view, 14> kOtherLanguages{
    "Le comité a examiné la proposition et décidé de reporter la réunion à la semaine prochaine. ",
    "Après une longue discussion, l'équipe a validé la nouvelle architecture du système. ",
    "Die Lieferung verzögert sich um zwei Wochen, weil das Lager überprüft werden muss. ",
    "Für Rückfragen stehen wir Ihnen gern zur Verfügung; die Unterlagen liegen bei. ",
    "El informe anual muestra un crecimiento sostenido en todas las regiones del país. ",
    "La reunión se trasladó al miércoles por la mañana, según lo acordado con el cliente. ",
    "Отчёт за третий квартал показывает устойчивый рост выручки во всех регионах. ",
    "Пожалуйста, проверьте приложенный документ до четверга и сообщите о замечаниях. ",
    "Η ετήσια έκθεση δείχνει σταθερή ανάπτυξη σε όλες τις περιοχές της χώρας. ",
    "本季度的销售额比去年同期增长了百分之十二，各地区的表现都很稳定。",
    "会議は来週の水曜日に延期されました。資料は事前に確認してください。",
    "請在星期四之前審閱附件中的草稿，董事會將於上午十點開會。",
    "कृपया संलग्न दस्तावेज़ की समीक्षा करें और गुरुवार तक अपनी टिप्पणियाँ भेजें। ",
    "تم تأجيل الاجتماع إلى الأسبوع المقبل بسبب سفر المدير. ",
};
inline constexpr std::array<std::string_view, 8> kCode{
    "for (std::size_t i = 0; i < items.size(); ++i) { total += items[i].price * items[i].count; }\n",
    "if (config.timeout_ms > 0 && retries < max_retries) { schedule(retry, config.timeout_ms); }\n",
    "def load_orders(path, limit=500):\n    with open(path, encoding=\"utf-8\") as f:\n"
    "        return [json.loads(line) for line in f][:limit]\n",
    "const response = await fetch(`${baseUrl}/api/v2/orders?page=${page}`, { headers });\n",
    "    let mut buffer = Vec::with_capacity(64 * 1024);\n    reader.read_to_end(&mut buffer)?;\n",
    "SELECT customer_id, SUM(amount) AS total FROM payments WHERE paid_at >= '2026-01-01' GROUP BY 1;\n",
    "    // Retry with exponential back-off: 100 ms, 200 ms, 400 ms, then give up.\n",
    "    assert_eq!(parse_version(\"1.24.3\"), Some((1, 24, 3)));\n",
};
inline constexpr std::array<std::string_view, 6> kFindings{
    "contact: jean.dupont@example.fr ",          "carte 4539 1488 0343 6467 ",
    "IBAN FR76 3000 6000 0112 3456 7890 189 ",   "tel 01 23 45 67 89 ",
    "api_key=\"sk_live_0123456789abcdefghij\" ", "NIR 1 85 05 78 006 084 36 ",
};
// Ill-formed sequences as they come from other systems: Latin-1 letters, a stray continuation
// byte, a cut three-byte character, an overlong slash, an encoded surrogate, a byte never used.
inline constexpr std::array<std::string_view, 6> kIllFormed{
    "caf\xE9 ", "\x80", "\xE2\x82 ", "\xC0\xAF", "\xED\xA0\x80", "\xFF",
};
inline constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::array<std::string_view, 6> kNames{"Dupont SARL",    "Müller GmbH", "Acme Corp",
                                                        "García y Hijos", "Nordic AB",   "Rossi S.p.A."};
inline constexpr std::array<std::string_view, 8> kPaths{
    "/api/v1/orders", "/api/v1/customers", "/health",        "/api/v2/invoices",
    "/login",         "/static/app.js",    "/api/v1/search", "/metrics"};

class Writer {
 public:
  Writer(std::string& out, std::uint64_t seed) : out_(out), rng_(seed) {}

  std::uint64_t next(std::uint64_t below) { return rng_() % below; }
  void number(std::uint64_t below) { out_ += std::to_string(next(below)); }
  void digits(int count) {
    for (int k = 0; k < count; ++k) out_ += static_cast<char>('0' + next(10));
  }
  void date() {
    out_ += "2026-";
    digits2(1 + next(12));
    out_ += '-';
    digits2(1 + next(28));
  }
  void time() {
    digits2(next(24));
    out_ += ':';
    digits2(next(60));
    out_ += ':';
    digits2(next(60));
  }
  void digits2(std::uint64_t v) {
    out_ += static_cast<char>('0' + v / 10);
    out_ += static_cast<char>('0' + v % 10);
  }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  std::mt19937_64 rng_;
};

// The first six of kOtherLanguages: French, German and Spanish, all in ISO-8859-1's letters.
inline constexpr std::size_t kWesternLanguages = 6;

inline void prose(Writer& w, const CorpusOptions& options) {
  const std::uint64_t sentences = 3 + w.next(6);
  const bool english = options.ascii_only || w.next(3) == 0;
  const std::size_t languages = options.western_prose ? kWesternLanguages : kOtherLanguages.size();
  const std::uint64_t language = w.next(languages);
  for (std::uint64_t k = 0; k < sentences; ++k) {
    // A paragraph keeps to one language, with an English sentence now and then.
    if (english || w.next(5) == 0) {
      w.out() += kEnglish[w.next(kEnglish.size())];
    } else {
      w.out() += kOtherLanguages[(language + w.next(2)) % languages];
    }
  }
  w.out() += "\n\n";
}

inline void csv(Writer& w) {
  w.out() += "id,date,amount,quantity,customer,country,reference\n";
  const std::uint64_t rows = 10 + w.next(40);
  for (std::uint64_t r = 0; r < rows; ++r) {
    w.number(100000);
    w.out() += ',';
    w.date();
    w.out() += ',';
    w.number(100000);
    w.out() += '.';
    w.digits2(w.next(100));
    w.out() += ',';
    w.number(500);
    w.out() += ',';
    w.out() += kNames[w.next(kNames.size())];
    w.out() += w.next(2) == 0 ? ",FR," : ",DE,";
    w.out() += "INV-";
    w.digits(6);
    w.out() += '\n';
  }
  w.out() += '\n';
}

inline void json_logs(Writer& w) {
  static constexpr std::array<std::string_view, 4> kLevels{"info", "info", "warn", "error"};
  const std::uint64_t lines = 5 + w.next(30);
  for (std::uint64_t l = 0; l < lines; ++l) {
    w.out() += "{\"ts\":\"";
    w.date();
    w.out() += 'T';
    w.time();
    w.out() += '.';
    w.digits(3);
    w.out() += "Z\",\"level\":\"";
    w.out() += kLevels[w.next(kLevels.size())];
    w.out() += "\",\"pid\":";
    w.number(65536);
    w.out() += ",\"path\":\"";
    w.out() += kPaths[w.next(kPaths.size())];
    w.out() += "\",\"status\":";
    w.out() += w.next(10) == 0 ? "500" : "200";
    w.out() += ",\"latency_ms\":";
    w.number(2000);
    w.out() += ",\"bytes\":";
    w.number(1000000);
    w.out() += ",\"request_id\":\"";
    for (int k = 0; k < 16; ++k) w.out() += "0123456789abcdef"[w.next(16)];
    w.out() += "\"}\n";
  }
}

inline void code(Writer& w) {
  const std::uint64_t lines = 4 + w.next(12);
  for (std::uint64_t l = 0; l < lines; ++l) w.out() += kCode[w.next(kCode.size())];
  w.out() += '\n';
}

inline void base64(Writer& w) {
  const std::uint64_t lines = 3 + w.next(30);
  for (std::uint64_t l = 0; l < lines; ++l) {
    for (int k = 0; k < 76; ++k) w.out() += kBase64[w.next(kBase64.size())];
    w.out() += '\n';
  }
  w.out() += "==\n\n";
}

// Cuts the text to `size` bytes at a line end, so that no character is split by the cut.
inline void cut_at_line_end(std::string& out, std::size_t size) {
  out.resize(size);
  const std::size_t last_line = out.rfind('\n');
  if (last_line != std::string::npos)
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(last_line), out.end(), '\n');
}

}  // namespace corpus_detail

// `size` bytes of mixed workstation text.
inline std::string mixed_corpus(std::size_t size, const CorpusOptions& options = {}) {
  using namespace corpus_detail;
  std::string out;
  out.reserve(size + 8192);
  Writer w(out, options.seed);
  // Findings every 256 KiB on average, ill-formed sequences as often as asked.
  const std::size_t findings_gap = kMiB / 4;
  const std::size_t ill_formed_gap = options.ill_formed_per_mib == 0 ? 0 : kMiB / options.ill_formed_per_mib;
  std::size_t next_finding = w.next(findings_gap),
              next_ill_formed = ill_formed_gap == 0 ? 0 : w.next(ill_formed_gap);
  while (out.size() < size) {
    switch (options.western_prose ? 0 : w.next(10)) {
      case 0:
      case 1:
      case 2:
        prose(w, options);
        break;
      case 3:
      case 4:
        csv(w);
        break;
      case 5:
      case 6:
        json_logs(w);
        break;
      case 7:
      case 8:
        code(w);
        break;
      default:
        base64(w);
        break;
    }
    while (out.size() > next_finding) {
      out += kFindings[w.next(kFindings.size())];
      next_finding += 1 + w.next(2 * findings_gap);
    }
    while (!options.ascii_only && ill_formed_gap != 0 && out.size() > next_ill_formed) {
      out += kIllFormed[w.next(kIllFormed.size())];
      next_ill_formed += 1 + w.next(2 * ill_formed_gap);
    }
  }
  corpus_detail::cut_at_line_end(out, size);
  return out;
}

// The text re-encoded as ISO-8859-1, as an older editor saves it: each character below U+0100
// becomes its one byte (an accented letter is then a byte of 0x80 or more, ill-formed as
// UTF-8), every other character a question mark; ill-formed bytes stay as they are.
inline std::string latin1_form(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const quorvi::text::Utf8Decoded d = quorvi::text::decode_utf8(utf8, i);
    if (!d.code_point) {
      out.append(utf8.substr(i, d.length));
    } else {
      out += *d.code_point < 0x100 ? static_cast<char>(*d.code_point) : '?';
    }
    i += d.length;
  }
  return out;
}

// `size` bytes of mixed workstation text in its ISO-8859-1 form.
inline std::string latin1_corpus(std::size_t size, const CorpusOptions& options = {}) {
  std::string out;
  for (std::size_t source = size + size / 2; out.size() < size; source *= 2) {
    out = latin1_form(mixed_corpus(source, options));
  }
  corpus_detail::cut_at_line_end(out, size);
  return out;
}

}  // namespace quorvi::bench
