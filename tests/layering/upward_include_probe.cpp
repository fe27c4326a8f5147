// Compiled with the vault room's include roots only. The vault sits below the
// UI kit, so the second include must fail to build; the first proves that the
// vault's own headers are found.
#include "vault/vault_folder.h"
#include "shell/kit/theme.h"
