// Must not compile: the install flow reaching up to the tasks that run it.
#include "tasks/tasks.hpp"
