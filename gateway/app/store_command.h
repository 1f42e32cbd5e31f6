// qz_arvex_gateway store new-key|migrate|import: the shared store's
// set-up. new-key writes a store key file; migrate brings the store's
// schema up to this build's; import copies one gateway's data directory
// (providers, rules, settings, access keys and history) into an empty
// store.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qz::gateway {

// args: what follows "store". store_env: QZ_ARVEX_STORE ("" when unset).
// Returns the exit code.
int run_store_command(const std::vector<std::string>& args, const std::string& home,
                      const std::string& xdg_data_home, const std::string& store_env, std::ostream& out,
                      std::ostream& err);

}  // namespace qz::gateway
