// The stand-in's command line.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tool/status.h"

namespace standin {

struct Options {
  std::string host = "127.0.0.1";   // address to bind
  int port = 0;                     // 0: a port chosen by the system
  std::string public_url;           // base of scan URLs shown in QR codes; empty: the address reached
  bool https = false;               // serve HTTPS with a certificate made at start
  std::string cert_dir;             // where the certificates go; empty: the run's temporary folder
  std::string pictures;             // folder listed as the account's files; empty: sample pictures
  long long customer_id = 10001;    // customer id handed out at a confirmed login
  double code_lifetime = 300;       // seconds until a QR code expires
  double auto_confirm = -1;         // seconds until a code confirms itself; below 0: never
  std::vector<std::string> faults;  // faults given with --fault
  long long hostile_files = 0;      // records with hostile names added to the file list
  // Folders of generated pictures added to the file list: each folder ("a/b/", "./" at the root) and
  // its count of files, in the order given.
  std::vector<std::pair<std::string, long long>> generated_files;
  long long latency_ms = 0;         // every answer waits this long before its headers
  double link_lifetime = 0;         // seconds an original's signed URL stays valid; 0: URLs never expire
  bool help = false;
};

// Reads the arguments (argv[1..argc-1]). Both "--name VALUE" and "--name=VALUE" are accepted. Fails with
// a message naming the bad option; --help sets `help` and parsing goes on. Thread-safe.
tool::Result<Options> ParseOptions(int argc, const char* const* argv);

// The text that --help prints: every option, the fault syntax, the control endpoints.
std::string HelpText();

}  // namespace standin
