#pragma once
// The content type announced to the service for a file, guessed from its name.

#include <string_view>

namespace yavorn {

// By the extension: the text after the last "." of the name, or the whole name when it has
// none, compared after lower-casing. "application/octet-stream" for every extension the table
// does not know. The result is a constant text.
std::string_view content_type_for(std::string_view file_name);

}  // namespace yavorn
