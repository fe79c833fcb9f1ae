// Loading a picture into an element of the page: the busy indicator, the login's code and the script
// function of that name use it.
#pragma once

#include <string>

#include "client/engine/engine.h"

namespace client {

// Loads the image at `url` into the element with id `id`: once its data has arrived the element's
// "src" is set to the data's URI. Nothing happens when the data never arrives. Any thread.
void imgLoadById(Engine& win, const std::string& id, const std::string& url);

}  // namespace client
