// Every test of this binary runs with a temporary home and data folder (see PrivateHome).
#include "support/private_home.hpp"

namespace tolvane {
namespace {

const PrivateHome private_home{"tolvane-update-home"};

}  // namespace
}  // namespace tolvane
