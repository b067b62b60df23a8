// Must not compile: the shared records reaching up to the window's channel.
#include "messages/channel.hpp"
