/*
 * Turns the command line into an Options value and holds the text that --help prints. ParseOptions
 * walks the arguments from left to right, splits each into a name and a value, and passes both to
 * Apply, which checks the value with one of the small parsers and stores it in the matching field.
 * The first argument that fails ends the walk, and its message travels back in the status of the
 * result. An option that takes a value has its name in both TakesValue and Apply, and its limits
 * appear again in the help text, so a change to one belongs in all three.
 */
#include "standin/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <string_view>

namespace standin {
namespace {

// Accepts a whole decimal number and nothing around it: from_chars skips no spaces and takes no
// leading "+", and the end check refuses leftovers. For "80a" it stores 80 in *out and still
// returns false, so callers must not use *out after a failure. A number too big for long long
// comes back as an error code, not as a wrapped value.
bool ParseNumber(std::string_view text, long long* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Longest time an option in seconds may name: a year. Longer ones (and "inf", "nan") are refused
// rather than turned into milliseconds, which they would not fit.
constexpr double kMaxSeconds = 365.0 * 24 * 60 * 60;

// A number of seconds from 0 to kMaxSeconds; fractions allowed.
bool ParseSeconds(std::string_view text, double* out) {
  // Parsed into a local first, so *out keeps its old value on every failure; Apply relies on this
  // for --auto-confirm.
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  // from_chars reads "inf" and "nan" as valid doubles. NaN is neither below 0 nor above the
  // maximum, so the two comparisons alone would let it through. Exponents are fine: "1e3" gives
  // 1000 seconds.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > kMaxSeconds) return false;
  *out = seconds;
  return true;
}

// Builds the one message form shared by all value errors, where `why` states what is accepted:
// port 70000 gives bad value "70000" for --port: 0..65535.
tool::Status Bad(std::string_view name, std::string_view value, std::string_view why) {
  return tool::Status::Error("bad value \"" + std::string(value) + "\" for " + std::string(name) + ": " +
                             std::string(why));
}

// "FOLDER=COUNT" of --generated-files: the folder as the file list writes it ("a/b/", "./" for the root
// given as "." or "./") and the count. A folder is relative, its names neither empty nor "." nor "..".
bool ParseGenerated(std::string_view text, std::pair<std::string, long long>* out) {
  // Splits at the last "=", so a folder name may itself hold one: "a=b=3" means folder "a=b" with
  // 3 files.
  const size_t equals = text.rfind('=');
  if (equals == std::string_view::npos) return false;
  std::string_view folder = text.substr(0, equals);
  long long count = 0;
  // A count of 0 is refused, so every stored entry stands for at least one file.
  if (!ParseNumber(text.substr(equals + 1), &count) || count < 1 || count > 10000000) return false;
  // The root has to be taken here, because the loop below refuses "." as a folder name.
  if (folder == "." || folder == "./") {
    *out = {"./", count};
    return true;
  }
  // Drops one trailing slash only, so "a/b/" and "a/b" end up as the same "a/b/". From "a//" a
  // slash remains, and the loop then finds an empty name and refuses it.
  if (folder.ends_with('/')) folder.remove_suffix(1);
  // "/" alone is empty by now, and a leading slash would make the folder absolute.
  if (folder.empty() || folder.front() == '/') return false;
  // Checks the names between slashes one at a time. The condition is <= so that a slash at the
  // very end still yields one last, empty name: in "a/" the second round starts at 2, which equals
  // the size. For "a/b" the rounds start at 0 and 2, and 4 ends the loop.
  for (size_t begin = 0; begin <= folder.size();) {
    // find gives npos after the last slash; min turns that into the end of the text.
    const size_t end = std::min(folder.find('/', begin), folder.size());
    const std::string_view part = folder.substr(begin, end - begin);
    if (part.empty() || part == "." || part == "..") return false;
    begin = end + 1;
  }
  *out = {std::string(folder) + "/", count};
  return true;
}

// Tells ParseOptions whether a value must follow the name. The flags --help, -h and --https are
// absent because they are handled before this is asked. A name missing here is reported as unknown
// and never reaches Apply, even if Apply has a branch for it.
bool TakesValue(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "--port",        "--host",          "--public-url",   "--cert-dir", "--pictures",
      "--customer-id", "--code-lifetime", "--auto-confirm", "--fault",    "--hostile-files",
      "--latency",     "--link-lifetime", "--generated-files"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Applies one option with its value to `options`.
tool::Status Apply(std::string_view name, const std::string& value, Options* options) {
  // Shared by the branches that read whole numbers; each checks its range before storing, so the
  // narrowing to int for the port loses nothing. When an option is repeated the later value
  // replaces the earlier one, except for --fault and --generated-files, which add to their lists.
  long long number = 0;
  if (name == "--port") {
    if (!ParseNumber(value, &number) || number < 0 || number > 65535) return Bad(name, value, "0..65535");
    options->port = static_cast<int>(number);
  } else if (name == "--host") {
    options->host = value;
  } else if (name == "--public-url") {
    if (value.rfind("http://", 0) != 0 && value.rfind("https://", 0) != 0)
      return Bad(name, value, "an http:// or https:// URL");
    options->public_url = value;
    while (!options->public_url.empty() && options->public_url.back() == '/') options->public_url.pop_back();
  } else if (name == "--cert-dir") {
    options->cert_dir = value;
  } else if (name == "--pictures") {
    options->pictures = value;
  } else if (name == "--customer-id") {
    if (!ParseNumber(value, &number) || number <= 0) return Bad(name, value, "a positive integer");
    options->customer_id = number;
  } else if (name == "--code-lifetime") {
    // At least a millisecond: a shorter lifetime would expire every code the moment it is made.
    double seconds = 0;
    if (!ParseSeconds(value, &seconds) || seconds < 0.001)
      return Bad(name, value, "seconds from 0.001 to 31536000 (a year)");
    options->code_lifetime = seconds;
  } else if (name == "--auto-confirm") {
    // Parses straight into the field, which is left untouched on failure. Unlike the two
    // lifetimes, 0 is accepted here; "never" is the negative default and cannot be given as a
    // value.
    if (!ParseSeconds(value, &options->auto_confirm))
      return Bad(name, value, "seconds from 0 to 31536000 (a year)");
  } else if (name == "--fault") {
    // Kept as raw text. The fault syntax is checked later, when main passes the list to
    // Service::AddFaults, so a bad fault is reported only after the server's port has been bound.
    options->faults.push_back(value);
  } else if (name == "--hostile-files") {
    if (!ParseNumber(value, &number) || number < 0 || number > 1000000) return Bad(name, value, "0..1000000");
    options->hostile_files = number;
  } else if (name == "--generated-files") {
    std::pair<std::string, long long> folder;
    if (!ParseGenerated(value, &folder))
      return Bad(name, value, "FOLDER=COUNT, a relative folder (\".\" for the root) and 1..10000000 files");
    options->generated_files.push_back(std::move(folder));
  } else if (name == "--latency") {
    // Whole milliseconds, unlike the options in seconds: "1.5" is refused because ParseNumber
    // stops at the dot.
    if (!ParseNumber(value, &number) || number < 0 || number > 60000) return Bad(name, value, "0..60000 ms");
    options->latency_ms = number;
  } else if (name == "--link-lifetime") {
    double seconds = 0;
    // In Options a lifetime of 0 means that URLs never expire, so 0 is refused as an explicit
    // value; leaving the option out is the way to get it.
    if (!ParseSeconds(value, &seconds) || seconds < 0.001)
      return Bad(name, value, "seconds from 0.001 to 31536000 (a year)");
    options->link_lifetime = seconds;
  } else {
    return tool::Status::Error("unknown option " + std::string(name) + " (see --help)");
  }
  return {};
}

}  // namespace

// On failure the result still holds the options applied before the bad one, so callers check ok()
// before using the value. As parsing goes on after --help, "--help --port x" reports the bad port
// and prints no help.
tool::Result<Options> ParseOptions(int argc, const char* const* argv) {
  tool::Result<Options> result;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      result.value.help = true;
      continue;
    }
    // Matches the bare flag only; "--https=1" falls through to the check below and is refused as
    // unknown.
    if (arg == "--https") {
      result.value.https = true;
      continue;
    }
    // Cuts at the first "=", so the value may contain more of them: "--fault=qrcode:delay=500"
    // gives the name "--fault" and the value "qrcode:delay=500". Without "=", find returns npos
    // and the name is the whole argument.
    std::string_view name = arg.substr(0, arg.find('='));
    std::string value;
    if (!TakesValue(name)) {
      result.status = tool::Status::Error("unknown option " + std::string(arg) + " (see --help)");
      return result;
    }
    // The name is shorter than the argument only if there was a "=". "--host=" therefore gives an
    // empty value and does not take the next argument.
    if (name.size() < arg.size()) {
      value = std::string(arg.substr(name.size() + 1));
    } else if (i + 1 < argc) {
      // Takes the next argument whatever it looks like and moves i past it, so it is not read as
      // an option itself.
      value = argv[++i];
    } else {
      result.status = tool::Status::Error("option " + std::string(arg) + " needs a value (see --help)");
      return result;
    }
    result.status = Apply(name, value, &result.value);
    if (!result.ok()) return result;
  }
  return result;
}

// A raw string literal: line breaks, quotes and backslashes are printed as they stand. It ends at
// the first closing parenthesis directly followed by a double quote, so the text must not contain
// that pair. Defaults and limits are typed in by hand and have to follow the Options fields and
// the checks in Apply.
std::string HelpText() {
  return R"(Usage: cloud-standin [OPTIONS]

Plays the cloud storage service on this machine: the QR-code login, the login poll, the full file
list and the files themselves, over HTTP or HTTPS. Each request served is logged to standard output as
"METHOD PATH STATUS", followed by " range=RANGE" when the request asked for a range. Connections are
kept open between requests, as a CDN keeps them. At start it prints, in this order and flushed:
  pictures: DIR            the folder listed as the account's files
  ca-file: FILE            (with --https) the CA certificate to trust, e.g. VOSTREL_EXTRA_CA_FILE=FILE
  listening on URL         the base URL, e.g. http://127.0.0.1:40123 (hand it to VOSTREL_CLOUD_URL)
SIGINT or SIGTERM ends it cleanly (exit code 0); the temporary folder it made is removed.

Options (each "--name VALUE" or "--name=VALUE"):
  --port N              port to bind; 0 (default) lets the system choose one
  --host ADDR           address to bind (default 127.0.0.1); 0.0.0.0 also serves the local network
  --public-url URL      base URL put into scan URLs (the QR codes), e.g. http://192.168.1.20:8080, so a
                        phone on the local network can open the scan page; default: the address that the
                        QR-code request reached
  --https               serve HTTPS with a certificate for localhost/127.0.0.1/::1 signed by a CA made
                        at start; the CA file is printed as "ca-file: FILE"
  --cert-dir DIR        write the CA and server certificate files into DIR (kept after the end)
                        instead of the temporary folder
  --pictures DIR        list every file below DIR, at any depth, as the account's files; default: a
                        small set of sample pictures made at start in a temporary folder
  --customer-id N       customer id handed out at a confirmed login (default 10001)
  --code-lifetime S     seconds until a QR code expires (default 300); fractions allowed, at least
                        0.001, at most 31536000 (a year)
  --auto-confirm S      every code marks itself scanned after S/2 seconds and confirms itself after S
                        seconds, at most 31536000 (default: never; confirm on the scan page)
  --fault FAULT          inject a fault (repeatable), see below
  --latency MS          every answer waits MS milliseconds before its headers, as a round trip would
                        (0..60000; default 0)
  --link-lifetime S     originals' URLs carry an expiry S seconds after the file list that handed them
                        out and a signature; each file-list call hands out fresh ones, and a request
                        after its expiry (or with a bad signature) answers 403 like the expired fault
                        (default: URLs never expire)
  --hostile-files N     add N picture records with hostile folders and names to the file list: folders
                        that climb ("../../", "a/../../", "..\..\"), an absolute folder, names holding
                        "/" or being ".." or empty, control characters, 4 KB names, bytes that are not
                        UTF-8 (sent raw), and among them harmless "hostile/ok-N.png"; all are served
                        with one small picture (at most 1000000; default 0)
  --generated-files FOLDER=COUNT
                        add COUNT pictures "pic-1.png" .. "pic-COUNT.png" in FOLDER (relative, "a/b"; "."
                        is the root) to the file list, behind every other file, all served with one small
                        picture; repeatable, one folder each (COUNT 1..10000000). No file is written per
                        picture, so an account of millions of files starts at once
  --help                this text

Service endpoints:
  POST /index/pc/getLoginQrcode                JSON {"random":..} -> login_key, scan_url
  GET  /index/tools/qrcode?data=TEXT           PNG of a QR code encoding TEXT
  POST /index/pc/queryLoginRes                 JSON {"login_key":..} -> status 0 waiting, 1 scanned,
                                               2 confirmed (customer-id, token); code 100 expired;
                                               code 400 unknown key or bad request
  POST /mobile/Manage/getOssAllFile?path=[""]&filearray=1&all=1
                                               headers CUSTOMER-ID and TOKEN; code 401 when they do not
                                               match a confirmed login
  GET  /files/thumb/ID, GET /files/original/ID the file's bytes by file id (a thumbnail of a file that is
                                               not a picture is a generic icon); originals answer a
                                               "Range: bytes=N-" with 206, and carry an ETag
  GET  /scan/KEY                               the phone's page: opening it marks the code scanned
  POST /scan/KEY/confirm                       the page's button: confirms the login

Faults: FAULT is ENDPOINT:KIND[=VALUE][#COUNT]
  ENDPOINT  qrcode | qrimage | login | filelist | thumb | original
  KIND      delay=MS     wait MS milliseconds, then answer (combines with one of the kinds below)
            status=CODE  answer HTTP CODE with the body {"code":CODE,"msg":"..."}
            notjson      answer 200 with an HTML body that is not JSON
            drop[=PCT]   send the headers and the body up to PCT % of the whole file (50 by default;
                         nothing of a Range answer that begins beyond it), then close the connection
            expired      answer 403 with an "AccessDenied / Request has expired" body, like an
                         expired signed link
            stall=MS     send the headers and half of the body, wait MS milliseconds, then the rest
            htmlerror=CODE
                         answer HTTP CODE with a proxy's HTML error page
            throttle=S   answer 429 Too Many Requests with "Retry-After: S"
  #COUNT    apply to the next COUNT requests of the endpoint only (default: every request)
Control endpoints, for tests that change faults while the stand-in runs:
  POST   /_standin/fault   body: one FAULT per line; adds them (400 with a message when one is bad)
  DELETE /_standin/fault   removes every fault
  GET    /_standin/fault   lists the faults in force, one FAULT per line
  GET    /_standin/sent    {"bytes": body bytes of files written to clients so far}
  GET    /_standin/logins  {"codes": [login keys handed out, in order], "queries": {key: login-result
                           queries received}}
)";
}

}  // namespace standin
