/* keys.cpp - model keys from the environment or the root-only key file. */
#include "flarc/keys.h"

#include "file/keysetting.h"
#include "flarc/flarc_paths.h"

namespace flarc {

const char *flarc_key_model(int keytype)
{
    switch (keytype) {
    case FLARC_KEY_MX40:
        return "MX40";
    case FLARC_KEY_MX10:
        return "MX10";
    case FLARC_KEY_MX30:
        return "MX30";
    }
    return "?";
}

std::optional<int> flarc_key_option(const char *word)
{
    std::string w = word;
    if (w == "-k40")
        return FLARC_KEY_MX40;
    if (w == "-k10" || w == "-10")
        return FLARC_KEY_MX10;
    if (w == "-k30")
        return FLARC_KEY_MX30;
    return std::nullopt;
}

bool flarc_parse_key(const std::string &text, uint32_t key[4])
{
    return keysetting_parse(text, key) != 0;
}

bool flarc_load_key(int keytype, uint32_t key[4], std::string *err)
{
    const char *model = flarc_key_model(keytype);
    return keysetting_load(std::string("FLARC_KEY_") + model, vrl_path(PATH_FLARC_KEYS), model,
                           std::string("No key for model ") + model, key, err) != 0;
}

} // namespace flarc
