// Records with hostile names and folders for the file list: what a damaged or malicious service could
// send. They test that the client shows them as text, never writes outside the folder the user chose,
// and stays responsive with a very long list.
#pragma once

#include <string>
#include <vector>

#include "standin/catalog.h"

namespace standin {

// `count` picture records, all served from the file `local_path`, with ids from 2^48 + 1 up (above the
// ids Catalog::Scan derives). Their folders and names cycle through: folders that climb ("../../",
// "a/../../", "..\\..\\"), an absolute folder, a name holding "/" or being "..", an empty name, names
// with control characters, names of 4 KB, and folders and names that are not valid UTF-8. One record
// in every cycle is harmless ("hostile/ok-N.png"), so a batch of them saves some files.
std::vector<CatalogFile> HostileFiles(long long count, const std::string& local_path, long long size);

}  // namespace standin
