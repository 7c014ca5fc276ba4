#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace quorvi {

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The scheme of an absolute URL (RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"),
// lower-cased; empty when the text has none, i.e. is a relative reference.
std::string url_scheme(std::string_view url) {
  if (url.empty() || !is_alpha(url.front())) return {};
  for (std::size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') {
      std::string scheme(url.substr(0, i));
      for (auto& ch : scheme) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      return scheme;
    }
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

// RFC 9110 token characters, for method and header names.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (is_alpha(c) || is_digit(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A header value may hold any byte but the control characters; tab is allowed.
bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Status check_request(const HttpRequest& request) {
  if (!is_token(request.method)) return fail("builder error: invalid HTTP method \"" + request.method + "\"");
  const std::string scheme = url_scheme(request.url);
  if (scheme.empty()) return fail("builder error: relative URL without a base: \"" + request.url + "\"");
  if (scheme != "http" && scheme != "https") {
    return fail("builder error: URL scheme is not allowed: \"" + request.url + "\"");
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return fail("builder error: out of memory");
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, request.url.c_str(), 0); rc != CURLUE_OK) {
    return fail("builder error: invalid URL \"" + request.url + "\": " + curl_url_strerror(rc));
  }
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return fail("builder error: invalid header name \"" + name + "\"");
    // The value is not shown: it may be a secret such as the API key.
    if (!is_valid_header_value(value)) {
      return fail("builder error: failed to parse header value of \"" + name + "\"");
    }
  }
  return ok();
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Easy handles kept between requests, with the share handle they use. libcurl keeps in each
// easy handle its idle connections and the CA store it built from the system bundle, and in
// the share handle the TLS sessions and resolved names; curl_easy_reset between requests
// clears every option but keeps those caches. Connections are not put in the share handle:
// libcurl does not support one connection cache used from several threads at once.
//
// One pool per verification setting, so that a connection, session or CA store made while
// certificates were not checked is never used for a request that checks them.
class HandlePool {
 public:
  HandlePool() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HandlePool::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HandlePool::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // An idle handle, or a new one; null when libcurl cannot make one.
  CURL* acquire() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        return handle;
      }
    }
    CURL* handle = curl_easy_init();
    if (handle != nullptr && share_ != nullptr) curl_easy_setopt(handle, CURLOPT_SHARE, share_);
    return handle;
  }

  // Clears the handle's options (headers, body, limits, callbacks) and keeps it for the next
  // request; beyond kMaxIdle idle handles it is closed instead.
  void release(CURL* handle) {
    curl_easy_reset(handle);
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

 private:
  static constexpr std::size_t kMaxIdle = 4;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HandlePool*>(user)->locks_[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HandlePool*>(user)->locks_[static_cast<std::size_t>(data)].unlock();
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

// The process-wide pools. Never destroyed: a request still running on another thread at
// exit must not meet a closed handle.
HandlePool& pool_for(bool verify_tls) {
  static HandlePool* const verifying = new HandlePool;
  static HandlePool* const trusting = new HandlePool;
  return verify_tls ? *verifying : *trusting;
}

// A handle taken from a pool for one request, given back when the request ends.
class PooledHandle {
 public:
  explicit PooledHandle(HandlePool& pool) : pool_(pool), handle_(pool.acquire()) {}
  ~PooledHandle() {
    if (handle_ != nullptr) pool_.release(handle_);
  }
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;
  CURL* get() const { return handle_; }

 private:
  HandlePool& pool_;
  CURL* handle_;
};

// Watches the response head: ends the transfer at the end of a 2xx head when the request
// asks for it, and notes the Content-Type and whether a final head arrived.
struct HeadWatch {
  CURL* handle = nullptr;
  bool stop_after_head = false;
  bool stopped = false;        // the client ended the exchange on purpose, with a usable response
  bool head_complete = false;  // a final (non-1xx) head has been read whole
  std::string content_type;
  const std::function<void(int, std::optional<std::uint64_t>, std::string_view)>* on_head = nullptr;
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  std::optional<std::string> over_cap;  // why a 2xx body was refused for its size
  std::optional<std::chrono::milliseconds> body_grace;
  std::optional<std::chrono::steady_clock::time_point> head_at;  // when the final head was complete
  std::optional<std::string> late_body;  // why a 2xx body was cut short for its slowness
};

std::string over_cap_text(std::optional<std::uint64_t> declared, std::uint64_t cap) {
  const std::string size = declared ? "of " + std::to_string(*declared) + " bytes " : std::string();
  return "response body " + size + "exceeds the cap of " + std::to_string(cap) + " bytes";
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t watch_head(char* data, size_t size, size_t count, void* user) {
  auto* watch = static_cast<HeadWatch*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new head (after a 1xx or a proxy's answer): what an earlier one said does not count.
    watch->content_type.clear();
    return size * count;
  }
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    if (iequals(trim_ows(line.substr(0, colon)), "Content-Type")) {
      watch->content_type = std::string(trim_ows(line.substr(colon + 1)));
    }
    return size * count;
  }
  if (line != "\r\n" && line != "\n") return size * count;
  long status = 0;
  curl_easy_getinfo(watch->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return size * count;
  watch->head_complete = true;
  watch->head_at = std::chrono::steady_clock::now();
  curl_off_t length = -1;
  curl_easy_getinfo(watch->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  const std::optional<std::uint64_t> declared =
      length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt;
  if (watch->on_head != nullptr && *watch->on_head) {
    (*watch->on_head)(static_cast<int>(status), declared, watch->content_type);
  }
  const bool success = status >= 200 && status <= 299;
  // Any count other than the one given aborts the transfer.
  if (declared && *declared > watch->max_body_bytes) {
    if (success) {
      watch->over_cap = over_cap_text(declared, watch->max_body_bytes);
    } else {
      watch->stopped = true;  // an error page too large to keep: its status says enough
    }
    return 0;
  }
  if (!watch->stop_after_head || !success) return size * count;
  // A head that announces an empty body ends the transfer anyway, and ending it normally
  // keeps the connection open for the next request.
  if (length == 0) return size * count;
  watch->stopped = true;
  return 0;
}

// Ends the exchange once the body has taken longer than its grace after the head. libcurl
// calls this at least about once a second while it waits, and more often while data flows.
int watch_body_grace(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* watch = static_cast<HeadWatch*>(user);
  if (!watch->body_grace || !watch->head_at) return 0;
  if (std::chrono::steady_clock::now() - *watch->head_at <= *watch->body_grace) return 0;
  long status = 0;
  curl_easy_getinfo(watch->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status <= 299) {
    watch->late_body =
        "response body not complete within " + std::to_string(watch->body_grace->count()) + " ms of its head";
  } else {
    watch->stopped = true;  // an error page that drags on: its status says enough
  }
  return 1;
}

// Where the body goes: the request's sink for a 2xx answer when it has one, else the response.
struct BodyTarget {
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  HeadWatch* watch = nullptr;
  std::uint64_t received = 0;
};

// Beyond this a kept body grows as a string does.
constexpr std::uint64_t kMostReservedAtOnce = std::uint64_t{64} << 20;

size_t take_body(char* data, size_t size, size_t count, void* user) {
  auto* target = static_cast<BodyTarget*>(user);
  const std::string_view piece(data, size * count);
  const std::uint64_t cap = target->request->max_body_bytes;
  long status = 0;
  curl_easy_getinfo(target->handle, CURLINFO_RESPONSE_CODE, &status);
  const bool success = status >= 200 && status <= 299;
  if (!success && target->request->body_sink && target->request->drop_other_bodies) return piece.size();
  const bool over = piece.size() > cap - target->received;
  if (over && success) {
    target->watch->over_cap = over_cap_text(std::nullopt, cap);
    return 0;
  }
  if (over) {
    // An error page past the cap: keep its start and end the exchange with its status.
    target->response->body.append(piece.substr(0, cap - target->received));
    target->watch->stopped = true;
    return 0;
  }
  target->received += piece.size();
  if (success && target->request->body_sink) return target->request->body_sink(piece) ? piece.size() : 0;
  std::string& body = target->response->body;
  if (body.capacity() < body.size() + piece.size()) {
    // Room for the whole body at once, as declared and at most the cap: no copy while it
    // grows, and pages become resident only as the body fills them.
    curl_off_t length = -1;
    curl_easy_getinfo(target->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    const std::uint64_t expected = length >= 0 ? static_cast<std::uint64_t>(length) : cap;
    const std::uint64_t wanted =
        std::max<std::uint64_t>(std::min({expected, cap, kMostReservedAtOnce}), body.size() + piece.size());
    body.reserve(static_cast<std::size_t>(wanted));
  }
  body.append(piece);
  return piece.size();
}

// Reads a body made of several texts, and goes back to any point of it when libcurl must send
// it again (on a fresh connection after a kept one turned out closed).
struct PartsReader {
  const std::vector<std::shared_ptr<const std::string>>* parts = nullptr;
  std::size_t part = 0;    // the part being read
  std::size_t offset = 0;  // within it

  std::uint64_t total() const {
    std::uint64_t sum = 0;
    for (const auto& p : *parts) sum += p ? p->size() : 0;
    return sum;
  }
};

size_t read_parts(char* buffer, size_t size, size_t count, void* user) {
  auto* reader = static_cast<PartsReader*>(user);
  const std::size_t room = size * count;
  std::size_t given = 0;
  while (given < room && reader->part < reader->parts->size()) {
    const std::string* text = (*reader->parts)[reader->part].get();
    const std::size_t left = text != nullptr ? text->size() - reader->offset : 0;
    if (left == 0) {
      ++reader->part;
      reader->offset = 0;
      continue;
    }
    const std::size_t n = std::min(left, room - given);
    std::memcpy(buffer + given, text->data() + reader->offset, n);
    reader->offset += n;
    given += n;
  }
  return given;
}

int seek_parts(void* user, curl_off_t offset, int origin) {
  auto* reader = static_cast<PartsReader*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  auto left = static_cast<std::uint64_t>(offset);
  reader->part = 0;
  reader->offset = 0;
  for (; reader->part < reader->parts->size(); ++reader->part) {
    const std::string* text = (*reader->parts)[reader->part].get();
    const std::uint64_t size = text != nullptr ? text->size() : 0;
    if (left < size) {
      reader->offset = static_cast<std::size_t>(left);
      return CURL_SEEKFUNC_OK;
    }
    left -= size;
  }
  return left == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

}  // namespace

Result<HttpResponse> perform_request(const HttpRequest& request) {
  global_init_once();
  if (auto checked = check_request(request); !checked) return propagate(checked);

  // Declared first so that it is given back last, after everything it points to is gone.
  PooledHandle pooled(pool_for(request.verify_tls));
  CURL* h = pooled.get();
  if (h == nullptr) return fail("builder error: could not create an HTTP client");

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  bool has_content_type = false;
  auto add_header = [&headers](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "Content-Type")) has_content_type = true;
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value))
      return fail("builder error: out of memory");
  }
  // libcurl would otherwise add headers of its own: a form content type on a POST and
  // "Expect: 100-continue" on large bodies.
  if (!has_content_type && !add_header("Content-Type:")) return fail("builder error: out of memory");
  if (!add_header("Expect:")) return fail("builder error: out of memory");

  HttpResponse response;
  HeadWatch head_watch;
  head_watch.handle = h;
  head_watch.stop_after_head = request.stop_after_head;
  head_watch.on_head = &request.on_head;
  head_watch.max_body_bytes = request.max_body_bytes;
  head_watch.body_grace = request.body_grace;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  BodyTarget body_target{h, &request, &response, &head_watch};
  PartsReader parts_reader{&request.body_parts};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &take_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body_target);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &watch_head);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &head_watch);
  // The head of a proxy's CONNECT answer is not the server's: keep it from the watch.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.body_grace) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &watch_body_grace);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &head_watch);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  // Trust comes from the system CA bundle alone, not also from the hashed certificate
  // directory built beside it from the same authorities: libcurl keeps the CA store it
  // builds from a bundle for a day (CURLOPT_CA_CACHE_TIMEOUT), but with a directory set it
  // rebuilds the store for every connection, about 25 ms of CPU.
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  if (!request.verify_tls) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!request.body_parts.empty()) {
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(parts_reader.total()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_parts);
    curl_easy_setopt(h, CURLOPT_READDATA, &parts_reader);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &seek_parts);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &parts_reader);
  } else {
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  const CURLcode rc = curl_easy_perform(h);
  const bool stopped_on_purpose =
      (rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK) && head_watch.stopped;
  if (rc != CURLE_OK && !stopped_on_purpose) {
    std::string detail =
        error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    if (head_watch.over_cap) {
      if (!request.report_body_errors) return fail(*head_watch.over_cap);
      response.body_error = *head_watch.over_cap;
    } else if (rc == CURLE_ABORTED_BY_CALLBACK && head_watch.late_body) {
      if (!request.report_body_errors) return fail(*head_watch.late_body);
      response.body_error = *head_watch.late_body;
    } else if (!request.report_body_errors || !head_watch.head_complete) {
      return fail("error sending request for url (" + request.url + "): " + detail);
    } else {
      response.body_error = "error decoding response body: " + detail;
    }
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  response.content_type = std::move(head_watch.content_type);
  curl_off_t length = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0) response.content_length = static_cast<std::uint64_t>(length);
  return response;
}

Result<HttpResponse> perform_request(const HttpRequest& request, BodySink& sink) {
  HttpRequest streamed = request;
  std::optional<Error> failure;
  bool begun = false;
  streamed.on_head = [&request, &sink, &failure, &begun](int status, std::optional<std::uint64_t> length,
                                                         std::string_view content_type) {
    if (request.on_head) request.on_head(status, length, content_type);
    if (status < 200 || status > 299) return;
    if (Status started = sink.begin(length); !started) {
      failure = std::move(started.error());
    } else {
      begun = true;
    }
  };
  streamed.body_sink = [&sink, &failure, &begun](std::string_view piece) {
    if (!begun) return false;
    if (Status taken = sink.write(piece); !taken) {
      failure = std::move(taken.error());
      return false;
    }
    return true;
  };
  streamed.drop_other_bodies = true;
  streamed.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  Result<HttpResponse> response = perform_request(streamed);
  if (failure) return fail(std::move(*failure));
  return response;
}

std::string reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

std::string status_text(int status) { return std::to_string(status) + " " + reason_phrase(status); }

std::string server_endpoint(std::string_view server_url, std::string_view path) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  std::string url(server_url);
  url += path;
  return url;
}

HttpRequest server_json_post(std::string_view server_url, std::string_view path, std::string_view api_key,
                             std::string body, std::chrono::milliseconds timeout, bool verify_tls) {
  HttpRequest request;
  request.method = "POST";
  request.url = server_endpoint(server_url, path);
  request.headers = {{"X-EDR-API-Key", std::string(api_key)}, {"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.timeout = timeout;
  request.verify_tls = verify_tls;
  return request;
}

}  // namespace quorvi
