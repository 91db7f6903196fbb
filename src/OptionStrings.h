#pragma once
// The option texts that the movie writers take ("key=value" pairs), turned into FFmpeg
// dictionaries. Shared by the MC writer and the FFmpeg writer.

#include <string>
#include <string_view>

#include "reelkit/SimpleView.h"

struct AVDictionary;

namespace kr {

// Removes from both ends of `text` every character of `set`; an empty set means blank,
// tab and new line.
std::string Trim(std::string_view text, std::string_view set = {});

// Parses "key=value" pairs separated by ";" or new lines with FFmpeg's parser. When
// FFmpeg refuses the text, the pairs it stored stay and the text is read again line by
// line: the key is the text before the first "=" as written, the value the rest with
// blanks and then quotes trimmed from its ends; a line without "=" is a key with an empty
// value. Null for an empty text (or when FFmpeg is not usable); the caller frees the
// result with av_dict_free.
AVDictionary* ParseOptionText(SimpleView<char> text);

}  // namespace kr
