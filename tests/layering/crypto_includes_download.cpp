// Must not compile: the digest reaching up to the download that uses it.
#include "download/download.hpp"
