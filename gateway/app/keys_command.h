// qz_arvex_gateway keys create|list|revoke: access keys for headless
// servers. It edits configs/access_keys.json of the data directory; a
// gateway running on the same directory picks the change up by itself.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qz::gateway {

// args: what follows "keys". Returns the exit code.
int run_keys_command(const std::vector<std::string>& args, const std::string& home,
                     const std::string& xdg_data_home, std::ostream& out, std::ostream& err);

}  // namespace qz::gateway
