/*
 * Plays a QR-code login and photo-file service over HTTP, with faults injected on request.
 * Register binds the routes; the login, list and file calls run through WithFaults, which may
 * delay them, answer in their place or pass a BodyPlan down, while the scan pages and the control
 * endpoints bypass it. A client gets a login key, polls it while the scan page moves it on, then
 * lists files with the token. The listing signs original links with link_secret_, and ServeFile
 * checks them before ProvideBody streams the bytes. Concurrent requests share logins_, faults_ and
 * sent_bytes_; the catalog is const.
 */
#include "standin/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include <random>

#include "standin/png_image.h"
#include "standin/sample_pictures.h"
#include "tool/digest.h"

namespace standin {
namespace {

using nlohmann::json;

constexpr char kJsonType[] = "application/json; charset=utf-8";
constexpr char kHtmlType[] = "text/html; charset=utf-8";

std::string Dump(const json& value) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw; -1 keeps the text on one line.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void AnswerJson(httplib::Response& res, const json& value) {
  res.set_content(Dump(value), kJsonType);
}

// `code` goes into the body only. The HTTP status stays as the caller left it, so a refused login
// poll is HTTP 200 with code 400 inside.
void AnswerCode(httplib::Response& res, int code, const std::string& msg) {
  AnswerJson(res, json{{"code", code}, {"msg", msg}});
}

// The request's JSON object; null when the body is not a JSON object.
json ParseObject(const std::string& body) {
  // With exceptions off, malformed text gives a discarded value, which is no object either, so
  // both cases end as null.
  json value = json::parse(body, nullptr, false);
  return value.is_object() ? value : json();
}

// The comparison is case-sensitive: "png" matches, "PNG" would get the generic type.
std::string ContentTypeOf(const std::string& ext) {
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "bmp") return "image/bmp";
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "mp4") return "video/mp4";
  return "application/octet-stream";
}

// Appends `text` to `out` as a JSON string (in tool::AppendJsonString's parameter order): quotes,
// backslashes and control characters escaped, every other byte as it is, so a name that is not valid
// UTF-8 reaches the client as the service sent it (tool::AppendJsonString would replace it).
void AppendJsonStringBytes(std::string_view text, std::string& out) {
  out += '"';
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test below 0x20, so
    // UTF-8 names would be escaped as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
}

// The parts are inserted without HTML escaping, so callers must pass text that is valid markup as
// it stands.
std::string ScanPageHtml(const std::string& title, const std::string& text, const std::string& form) {
  return "<!DOCTYPE html><html lang=\"zh\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
         title +
         "</title><style>body{font-family:sans-serif;text-align:center;padding:3em 1em}"
         "button{font-size:1.3em;padding:.6em 2.5em;border:0;border-radius:6px;background:#1a73e8;"
         "color:#fff}</style></head><body><h2>" +
         title + "</h2><p>" + text + "</p>" + form + "</body></html>";
}

}  // namespace

void PrintLine(const std::string& line) {
  // One mutex for all callers: text, newline and flush are three calls, and another thread's line
  // could otherwise fall between them.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  fwrite(line.data(), 1, line.size(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

// Seconds are multiplied by 1000 before the cast, so 1.5 gives 1500 ms and not 1000. The link
// secret is drawn anew for each Service, so signed links do not carry over to another instance.
// The icon is encoded once here and reused for every request.
Service::Service(const Options& options, Catalog catalog, std::string listen_url)
    : https_(options.https),
      latency_(options.latency_ms),
      link_lifetime_ms_(static_cast<long long>(options.link_lifetime * 1000)),
      link_secret_(std::to_string(std::random_device{}()) + std::to_string(std::random_device{}())),
      public_url_(options.public_url),
      listen_url_(std::move(listen_url)),
      catalog_(std::move(catalog)),
      icon_png_(EncodePng(MakeGradient(160, 160, 5)).value),
      logins_(LoginSettings{options.customer_id,
                            std::chrono::milliseconds(static_cast<long long>(options.code_lifetime * 1000)),
                            std::chrono::milliseconds(static_cast<long long>(options.auto_confirm * 1000))}) {
}

tool::Status Service::AddFaults(const std::vector<std::string>& faults) {
  // Everything is parsed into a list of its own first, so a bad third text returns before faults_
  // has been touched by the first two.
  std::vector<Fault> parsed;
  for (const std::string& fault_text : faults) {
    tool::Result<Fault> fault = ParseFault(fault_text);
    if (!fault.ok()) return fault.status;
    parsed.push_back(fault.value);
  }
  for (Fault& fault : parsed) faults_.Add(std::move(fault));
  return {};
}

std::string Service::BaseUrl(const httplib::Request& req) const {
  // The Host header names the address the client reached, which is reachable for it by definition.
  // Anything but a plain host[:port] falls back to the listening address.
  std::string host = req.get_header_value("Host");
  // Colons and brackets let a port and IPv6 literals such as [::1]:8080 through; a slash, space or
  // quote rejects the whole header, since the value is pasted into URLs.
  bool plain = !host.empty() && host.size() < 256;
  for (char c : host)
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || std::strchr(".-:[]", c));
  // The Host header has no scheme, so https_ supplies it; listen_url_ already includes one.
  return plain ? std::string(https_ ? "https://" : "http://") + host : listen_url_;
}

// The provider runs after the handler has returned, once per piece, so it owns `read` and its
// state, and this Service must outlive the answers. `offset` counts from the start of the whole
// file, for range requests too. The drop limit is worked out on hundreds and remainder apart, so
// that a huge size cannot overflow: size 1050 at 30 percent gives 10 * 30 + 50 * 30 / 100 = 315.
void Service::ProvideBody(httplib::Response& res, size_t size, const std::string& type, BodyReader read,
                          const BodyPlan& plan) {
  const size_t half = size / 2;
  // A drop cuts every answer at the same share of the whole file: one that begins beyond it sends
  // nothing, as the connection drops for good under a fault without a count.
  const size_t limit =
      plan.drop > 0 ? size / 100 * size_t(plan.drop) + size % 100 * size_t(plan.drop) / 100 : size;
  // Starts true when there is no stall to make. It is shared because copies of the provider must
  // see the same flag, so that one answer waits at most once.
  auto stalled = std::make_shared<bool>(plan.stall.count() == 0);
  res.set_content_provider(size, type,
                           [this, half, limit, stalled, stall = plan.stall, read = std::move(read)](
                               size_t offset, size_t length, httplib::DataSink& sink) {
                             // Returning false before the announced length is reached makes the
                             // server close the connection, which is how the client sees the drop.
                             if (offset >= limit) return false;
                             // A range that begins in the second half waits before its first byte.
                             if (!*stalled && offset >= half) {
                               *stalled = true;
                               if (!faults_.Sleep(stall)) return false;  // stopping
                             }
                             char buffer[64 * 1024];
                             // The check above guarantees offset < limit, so the subtraction
                             // cannot wrap.
                             size_t want = std::min({length, sizeof buffer, limit - offset});
                             // Ends a piece exactly at the half. With 200000 bytes and a stall,
                             // the pieces are 65536 and 34464 bytes, then the wait comes at offset
                             // 100000.
                             if (!*stalled) want = std::min(want, half - offset);
                             if (want == 0) return true;  // the stall comes with the next call
                             const long long got = read(offset, buffer, want);
                             if (got <= 0) return false;  // the file shrank or failed since it was opened
                             if (!sink.write(buffer, static_cast<size_t>(got))) return false;
                             // Counted after the sink took the piece, so failed writes add
                             // nothing. In-memory answers that WithFaults serves under a plan are
                             // counted as well.
                             sent_bytes_ += static_cast<unsigned long long>(got);
                             return true;
                           });
}

std::string Service::LinkQuery(long long file_id, long long expires_ms) const {
  const std::string expires = std::to_string(expires_ms);
  // The signature covers id and expiry together, so changing either one invalidates it. The
  // slashes keep id 1 with expiry 23 apart from id 12 with expiry 3.
  return "?expires=" + expires +
         "&sig=" + tool::Sha1Hex(link_secret_ + "/" + std::to_string(file_id) + "/" + expires);
}

bool Service::LinkValid(const httplib::Request& req, long long file_id) const {
  // With a lifetime of 0 or less GetOssAllFile adds no query, so there is nothing to check.
  if (link_lifetime_ms_ <= 0) return true;
  const std::string expires = req.get_param_value("expires");
  long long expires_ms = 0;
  // A missing parameter is an empty text and fails here. Digits followed by other characters do
  // parse, but the signature below is taken over the whole received text, so such a value fails
  // there.
  if (std::from_chars(expires.data(), expires.data() + expires.size(), expires_ms).ec != std::errc())
    return false;
  if (req.get_param_value("sig") !=
      tool::Sha1Hex(link_secret_ + "/" + std::to_string(file_id) + "/" + expires))
    return false;
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // A link is already expired at the very millisecond it names.
  return now < expires_ms;
}

// Applies the general latency first, then the fault's delay, then its answer. Faults that replace
// the answer never run the handler, so a failed call changes no login state; drop and stall run it
// and only affect how its body is sent.
void Service::WithFaults(const char* endpoint, const httplib::Request& req, httplib::Response& res,
                         const Handler& handler) {
  // Sleep gives false when Shutdown cuts it short; the request then ends at once with 503 and the
  // handler is not run.
  if (latency_.count() > 0 && !faults_.Sleep(latency_)) {
    res.status = 503;  // stopping
    return;
  }
  FaultPlan plan = faults_.Take(endpoint);
  if (plan.delay.count() > 0) {
    PrintLine(std::string("fault ") + endpoint + ": delay " + std::to_string(plan.delay.count()) + " ms");
    if (!faults_.Sleep(plan.delay)) {
      res.status = 503;  // stopping
      return;
    }
  }
  // The usual path: a default BodyPlan sends the whole body without a wait.
  if (!plan.answer) return handler(req, res, BodyPlan{});
  PrintLine("fault " + FormatFault(*plan.answer));
  switch (plan.answer->kind) {
    case FaultKind::kStatus:
      res.status = static_cast<int>(plan.answer->value);
      AnswerCode(res, res.status, "服务器繁忙，请稍后再试");
      return;
    // The status is not set, so this goes out as 200 although the page speaks of 502: the client
    // has to notice that the body is not JSON.
    case FaultKind::kNotJson:
      res.set_content(
          "<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body>"
          "</html>",
          "text/html");
      return;
    // The same status and body as ServeFile gives for a link that has really expired.
    case FaultKind::kExpired:
      res.status = 403;
      res.set_content(
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
          "<Message>Request has expired.</Message></Error>",
          "application/xml");
      return;
    case FaultKind::kThrottle:
      res.status = 429;
      // HTTP reads a plain number in Retry-After as seconds.
      res.set_header("Retry-After", std::to_string(plan.answer->value));
      AnswerCode(res, 429, "请求过于频繁，请稍后再试");
      return;
    case FaultKind::kHtmlError:
      res.status = static_cast<int>(plan.answer->value);
      res.set_content("<!DOCTYPE html>\n<html><head><title>" + std::to_string(res.status) +
                          " Error</title></head><body><center><h1>" + std::to_string(res.status) +
                          " Error</h1></center><hr><center>gateway</center></body></html>\n",
                      kHtmlType);
      return;
    case FaultKind::kDrop:
    case FaultKind::kStall: {
      BodyPlan body_plan;
      if (plan.answer->kind == FaultKind::kDrop) body_plan.drop = static_cast<int>(plan.answer->value);
      // The fault's value is a percentage for a drop but milliseconds for a stall. A drop of 0
      // lands here too and becomes a stall of 0, which leaves the body whole.
      if (body_plan.drop == 0) body_plan.stall = std::chrono::milliseconds(plan.answer->value);
      handler(req, res, body_plan);
      if (!res.body.empty()) {  // an answer held in memory: served under the plan all the same
        // The text moves to shared ownership because the provider reads it after this function has
        // returned.
        auto body = std::make_shared<std::string>(std::move(res.body));
        // A moved-from string may still hold something, and the body must now come from the
        // provider alone.
        res.body.clear();
        ProvideBody(
            res, body->size(), res.get_header_value("Content-Type"),
            [body](size_t offset, char* buffer, size_t want) {
              // ProvideBody calls this only with an offset below the body's size, so the
              // subtraction cannot wrap.
              const size_t got = std::min(want, body->size() - offset);
              std::memcpy(buffer, body->data() + offset, got);
              return static_cast<long long>(got);
            },
            body_plan);
      }
      return;
    }
    // Nothing is left to do for this kind here; the handler runs below with an unaltered body.
    case FaultKind::kDelay:
      break;
  }
  handler(req, res, BodyPlan{});
}

void Service::GetLoginQrcode(const httplib::Request& req, httplib::Response& res) {
  json body = ParseObject(req.body);
  // Only the presence of `random` matters; its value is not used.
  if (body.is_null() || !body.contains("random")) return AnswerCode(res, 400, "请求参数错误");
  std::string key = logins_.NewCode();
  // A configured public URL wins over the Host header, for a phone that reaches the service by
  // another address than the client does.
  std::string scan_url = (public_url_.empty() ? BaseUrl(req) : public_url_) + "/scan/" + key;
  // The phone's page, for a demo without a phone: open it in a browser and press its button.
  PrintLine("scan page: " + scan_url);
  AnswerJson(res,
             json{{"code", 200}, {"msg", "success"}, {"data", {{"login_key", key}, {"scan_url", scan_url}}}});
}

// Draws whatever text `data` holds, with no link to the login state; text the encoder refuses
// comes back as 400 with the reason.
void Service::QrImage(const httplib::Request& req, httplib::Response& res) {
  tool::Result<std::string> png = EncodeQrPng(req.get_param_value("data"));
  if (!png.ok()) {
    res.status = 400;
    res.set_content(png.status.text(), "text/plain; charset=utf-8");
    return;
  }
  res.set_content(png.value, "image/png");
}

void Service::QueryLoginRes(const httplib::Request& req, httplib::Response& res) {
  json body = ParseObject(req.body);
  // The type is checked before get<std::string>(), which throws on a number or null.
  if (body.is_null() || !body.contains("login_key") || !body["login_key"].is_string())
    return AnswerCode(res, 400, "请求参数错误");
  LoginView view = logins_.Query(body["login_key"].get<std::string>());
  json data;
  // An unknown or expired key returns early with a code of its own and no data; the other states
  // share the success answer below and differ by `status` 0, 1 or 2.
  switch (view.state) {
    case CodeState::kUnknown:
      return AnswerCode(res, 400, "登录请求无效，请刷新二维码");
    case CodeState::kExpired:
      return AnswerCode(res, 100, "二维码已过期，请刷新二维码");
    case CodeState::kWaiting:
      data = {{"status", 0}};
      break;
    case CodeState::kScanned:
      data = {{"status", 1}, {"scan_time", view.scan_time}};
      break;
    // The one state that reveals the token. GetOssAllFile wants it back in the TOKEN header, with
    // the customer id in CUSTOMER-ID.
    case CodeState::kConfirmed:
      data = {{"status", 2},
              {"customer-id", logins_.customer_id()},
              {"token", view.token},
              {"scan_time", view.scan_time},
              {"login_time", view.login_time}};
      break;
  }
  AnswerJson(res, json{{"code", 200}, {"msg", "success"}, {"data", data}});
}

void Service::GetOssAllFile(const httplib::Request& req, httplib::Response& res) {
  if (!logins_.Authorized(req.get_header_value("CUSTOMER-ID"), req.get_header_value("TOKEN")))
    return AnswerCode(res, 401, "登录已失效，请重新登录");
  const std::string base = BaseUrl(req);
  // Computed once per listing, so all links of one answer expire at the same moment.
  const long long expires_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count() +
                               link_lifetime_ms_;
  std::string out = "{\"code\":200,\"msg\":\"success\",\"data\":{\"size\":\"" +
                    std::to_string(catalog_.total_size()) + "\",\"ImgArr\":[";
  // Only an estimate of 400 bytes a file to save regrowth; longer entries still fit.
  out.reserve(static_cast<size_t>(catalog_.count()) * 400);
  // Both helpers leave a comma after the value, which the end of each entry relies on. Keys are
  // written unescaped, so they must be plain literals.
  auto text = [&out](const char* key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":";
    AppendJsonStringBytes(value, out);
    out += ',';
  };
  auto number = [&out](const char* key, long long value) {
    out += '"';
    out += key;
    out += "\":";
    out += std::to_string(value);
    out += ',';
  };
  catalog_.ForEach([&](const CatalogFile& file) {
    const std::string id = std::to_string(file.file_id);
    out += '{';
    number("upload_id", file.upload_id);
    // Empty when links do not expire, which leaves the URL without a query.
    const std::string signed_link =
        link_lifetime_ms_ > 0 ? LinkQuery(file.file_id, expires_ms) : std::string();
    text("down_url", base + "/files/original/" + id + signed_link);
    text("ext", file.ext);
    text("file_expire_time", file.expire_time);
    number("file_id", file.file_id);
    text("file_name", file.name);
    number("file_type", file.file_type);
    text("ori_url", base + "/files/original/" + id + signed_link);
    number("size", file.size);
    number("width", file.width);
    number("height", file.height);
    text("start_time", file.start_time);
    // Thumbnails carry no signature, as ServeFile checks links of originals only.
    text("thumb_url", base + "/files/thumb/" + id);
    text("path", file.path);
    // Turns the last field's comma into the closing brace: "path":"a", becomes "path":"a"}.
    out.back() = '}';
    out += ',';
  });
  // Drops the comma after the last entry. With an empty catalog the text ends in '[' and stays as
  // it is.
  if (out.back() == ',') out.pop_back();
  out += "]}}";
  // Written by hand rather than by the JSON library: names that are not valid UTF-8 go out raw.
  res.set_content(std::move(out), kJsonType);
}

void Service::ServeFile(const httplib::Request& req, httplib::Response& res, bool thumbnail,
                        const BodyPlan& plan) {
  // Files are found by id in the catalog only: nothing in the URL is ever used as a path.
  long long id = 0;
  // str() returns a temporary; binding it to a const reference keeps it alive to the end of the
  // function.
  const std::string& text = req.matches[1].str();
  // The routes admit 1 to 18 digits, which always fit a long long, so the result needs no check.
  std::from_chars(text.data(), text.data() + text.size(), id);
  const CatalogFile* file = catalog_.Find(id);
  if (!file) {
    res.status = 404;
    return;
  }
  // Type 1 goes on below and sends the file itself as its thumbnail; other types get the one icon
  // from memory.
  if (thumbnail && file->file_type != 1) return res.set_content(icon_png_, "image/png");
  // Checked after the lookup, so an unknown id is 404 whatever its link says.
  if (!thumbnail && !LinkValid(req, id)) {
    PrintLine("link expired: original " + std::to_string(id));
    res.status = 403;
    res.set_content(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
        "<Message>Request has expired.</Message></Error>",
        "application/xml");
    return;
  }
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, which ends
  // in 404.
  int fd = open(file->local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat info {};
  // Asks the open descriptor, not the path, so size and type belong to the very file that will be
  // read even if the path is replaced meanwhile.
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) close(fd);
    res.status = 404;
    return;
  }
  // The descriptor must stay open until the last piece is sent, long after this function returns;
  // it is closed when the last copy of the reader goes.
  auto owned = std::shared_ptr<int>(new int(fd), [](int* p) {
    close(*p);
    delete p;
  });
  // A validator as a CDN gives one: the file's size and modification time.
  if (!thumbnail) {
    res.set_header("ETag", "\"" + std::to_string(info.st_size) + "-" + std::to_string(info.st_mtime) + "\"");
  }
  ProvideBody(
      res, static_cast<size_t>(info.st_size), ContentTypeOf(file->ext),
      [owned](size_t offset, char* buffer, size_t want) {
        // pread takes its own position, so ranges need no seek. Its 0 at the end of the file and
        // -1 on failure both make ProvideBody stop.
        return static_cast<long long>(pread(*owned, buffer, want, static_cast<off_t>(offset)));
      },
      plan);
}

void Service::ScanPage(const httplib::Request& req, httplib::Response& res, bool confirm) {
  const std::string key = req.matches[1].str();  // letters and digits only, by the route
  // Opening the page counts as the scan and pressing its button as the confirmation; QueryLoginRes
  // sees either on the next poll.
  LoginView view = confirm ? logins_.Confirm(key) : logins_.Scan(key);
  std::string html;
  switch (view.state) {
    case CodeState::kUnknown:
      res.status = 404;
      html = ScanPageHtml("二维码无效", "请在电脑上刷新二维码后重新扫描。", "");
      break;
    case CodeState::kExpired:
      res.status = 410;
      html = ScanPageHtml("二维码已过期", "请在电脑上刷新二维码后重新扫描。", "");
      break;
    // Both states show the button. The form's action has no host, so it posts back to the address
    // the phone used.
    case CodeState::kWaiting:
    case CodeState::kScanned:
      html = ScanPageHtml(
          "确认登录", "电脑端正在请求登录您的账号（客户 " + std::to_string(logins_.customer_id()) + "）。",
          "<form method=\"post\" action=\"/scan/" + key +
              "/confirm\"><button type=\"submit\" id=\"confirm\">确认登录</button></form>");
      break;
    case CodeState::kConfirmed:
      html = ScanPageHtml("已确认登录", "电脑端已登录，可以关闭本页。", "");
      break;
  }
  res.set_content(html, kHtmlType);
}

// Whatever the method, a successful call answers with the faults in force afterwards; GET changes
// nothing.
void Service::FaultControl(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "DELETE") {
    faults_.Clear();
  } else if (req.method == "POST") {
    std::vector<std::string> faults;
    std::string line;
    // The added newline closes a last line that has none. "a\r\nb" gives the two faults a and b,
    // and blank lines are skipped.
    for (char c : req.body + "\n") {
      if (c != '\n') {
        if (c != '\r') line += c;
        continue;
      }
      if (!line.empty()) faults.push_back(line);
      line.clear();
    }
    // One bad line refuses the whole request, and the faults in force stay as they were.
    if (tool::Status added = AddFaults(faults); !added.ok()) {
      res.status = 400;
      return res.set_content(added.text() + "\n", "text/plain; charset=utf-8");
    }
  }
  res.set_content(faults_.List(), "text/plain; charset=utf-8");
}

void Service::Register(httplib::Server& server) {
  using httplib::Request;
  using httplib::Response;
  // The returned handler keeps `endpoint` as a bare pointer, so it must be a string literal. It is
  // the name by which faults are looked up.
  auto with = [this](const char* endpoint, Handler handler) {
    return [this, endpoint, handler](const Request& req, Response& res) {
      WithFaults(endpoint, req, res, handler);
    };
  };
  server.Post("/index/pc/getLoginQrcode",
              with("qrcode",
                   [this](const Request& req, Response& res, const BodyPlan&) { GetLoginQrcode(req, res); }));
  server.Get("/index/tools/qrcode", with("qrimage", [this](const Request& req, Response& res,
                                                           const BodyPlan&) { QrImage(req, res); }));
  server.Post("/index/pc/queryLoginRes", with("login", [this](const Request& req, Response& res,
                                                              const BodyPlan&) { QueryLoginRes(req, res); }));
  server.Post("/mobile/Manage/getOssAllFile",
              with("filelist",
                   [this](const Request& req, Response& res, const BodyPlan&) { GetOssAllFile(req, res); }));
  server.Get(R"(/files/thumb/(\d{1,18}))",
             with("thumb", [this](const Request& req, Response& res, const BodyPlan& plan) {
               ServeFile(req, res, true, plan);
             }));
  server.Get(R"(/files/original/(\d{1,18}))",
             with("original", [this](const Request& req, Response& res, const BodyPlan& plan) {
               ServeFile(req, res, false, plan);
             }));
  // Registered without `with`, so neither latency nor faults touch the phone's page.
  server.Get(R"(/scan/([A-Za-z0-9]{1,64}))",
             [this](const Request& req, Response& res) { ScanPage(req, res, false); });
  server.Post(R"(/scan/([A-Za-z0-9]{1,64})/confirm)",
              [this](const Request& req, Response& res) { ScanPage(req, res, true); });
  // Also outside `with`: a fault in force can then never block the call that clears it.
  auto control = [this](const Request& req, Response& res) { FaultControl(req, res); };
  server.Get("/_standin/fault", control);
  server.Post("/_standin/fault", control);
  server.Delete("/_standin/fault", control);
  // For benchmarks: how many bytes of files went out (a resumed fetch should need little more than the
  // file's size).
  server.Get("/_standin/sent", [this](const Request&, Response& res) {
    AnswerJson(res, json{{"bytes", sent_bytes_.load()}});
  });
  // For tests: which login keys were handed out and how often each was polled.
  server.Get("/_standin/logins", [this](const Request&, Response& res) {
    AnswerJson(res, json{{"codes", logins_.IssuedKeys()}, {"queries", logins_.QueryCounts()}});
  });
  // Only the path is logged: queries carry login keys and scan URLs.
  server.set_logger([](const Request& req, const Response& res) {
    const std::string range = req.get_header_value("Range");
    // A resumed fetch shows as "GET /files/original/7 206 range=bytes=500-".
    PrintLine(req.method + " " + req.path + " " + std::to_string(res.status) +
              (range.empty() ? "" : " range=" + range));
  });
}

}  // namespace standin
