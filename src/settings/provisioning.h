#pragma once
// The setup program's hand-off files in the data folder's "provision" folder.
#include "settings/secrets.h"
#include "settings/settings.h"

namespace settings {

// Imports each hand-off file into its setting, checks that it reads back and only then deletes
// the file; a file that fails stays for the next run.
ProvisioningResult apply_pending_provisioning(SecretStore& secrets);

}  // namespace settings
