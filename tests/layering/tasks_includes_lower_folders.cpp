// Compiles: the tasks see the install flow, the release client and the self-update they join.
#include "install/install_release.hpp"
#include "install/stale_downloads.hpp"
#include "release/release_client.hpp"
#include "release/signed_answer.hpp"
#include "self_update/parent.hpp"
#include "self_update/self_update.hpp"
#include "state/rollout_draw.hpp"
