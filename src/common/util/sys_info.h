// Kept while other units still include the text encodings by this name.
#pragma once

#include "common/util/text_encoding.h"
