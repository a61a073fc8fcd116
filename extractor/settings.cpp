#include "settings.h"

#include "extractor_paths.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace extractor {

namespace {

std::string trim(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        b++;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        e--;
    return s.substr(b, e - b);
}

bool parseNumber(const std::string &text, double *out)
{
    const char *begin = text.c_str();
    char *end = nullptr;
    double v = std::strtod(begin, &end);
    if (end == begin || *end != '\0' || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

bool parseChannels(const std::string &text, std::set<int> *out)
{
    std::set<int> ids;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        item = trim(item);
        if (item.empty())
            continue;
        char *end = nullptr;
        long id = std::strtol(item.c_str(), &end, 10);
        if (*end != '\0' || id < 0 || id > 1000000)
            return false;
        ids.insert(static_cast<int>(id));
    }
    *out = std::move(ids);
    return true;
}

struct NumberKey {
    const char *name;
    double Settings::*field;
    double min, max;
};

constexpr NumberKey NUMBER_KEYS[] = {
    {"black_pixel", &Settings::black_pixel, 0, 1},
    {"black_share", &Settings::black_share, 0, 1},
    {"black_seconds", &Settings::black_seconds, 0, 86400},
    {"frozen_noise_db", &Settings::frozen_noise_db, -200, 0},
    {"frozen_seconds", &Settings::frozen_seconds, 0, 86400},
    {"silence_db", &Settings::silence_db, -200, 0},
    {"silent_seconds", &Settings::silent_seconds, 0, 86400},
    {"loudness_target", &Settings::loudness_target, -70, 0},
    {"loudness_tolerance", &Settings::loudness_tolerance, 0, 70},
    {"loudness_seconds", &Settings::loudness_seconds, 0, 86400},
};

struct ListKey {
    const char *name;
    std::set<int> Settings::*field;
};

constexpr ListKey LIST_KEYS[] = {
    {"except_black", &Settings::except_black},
    {"except_frozen", &Settings::except_frozen},
    {"except_silent", &Settings::except_silent},
    {"except_loudness", &Settings::except_loudness},
};

bool applyOne(Settings &s, const std::string &key, const std::string &value, std::string *error)
{
    for (const NumberKey &k : NUMBER_KEYS) {
        if (key != k.name)
            continue;
        double v = 0;
        if (!parseNumber(value, &v) || v < k.min || v > k.max) {
            *error = key + ": not a number in [" + std::to_string(k.min) + ", " + std::to_string(k.max) + "]: " + value;
            return false;
        }
        s.*k.field = v;
        return true;
    }
    if (key == "thumb_width") {
        double v = 0;
        if (!parseNumber(value, &v) || v < 16 || v > 1920 || v != std::floor(v)) {
            *error = key + ": not a width of 16 to 1920 pixels: " + value;
            return false;
        }
        s.thumb_width = static_cast<int>(v);
        return true;
    }
    for (const ListKey &k : LIST_KEYS) {
        if (key != k.name)
            continue;
        if (!parseChannels(value, &(s.*k.field))) {
            *error = key + ": not a list of channel ids: " + value;
            return false;
        }
        return true;
    }
    *error = "unknown setting: " + key;
    return false;
}

std::string envName(const char *key)
{
    std::string name = "VRL_EXTRACTOR_";
    for (const char *p = key; *p; p++)
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return name;
}

} // namespace

bool applySettingsText(Settings &s, const std::string &text, std::string *error)
{
    std::stringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        line = trim(line);
        if (line.empty())
            continue;
        size_t eq = line.find('=');
        std::string why;
        if (eq == std::string::npos)
            why = "no '=' in: " + line;
        else if (!applyOne(s, trim(line.substr(0, eq)), trim(line.substr(eq + 1)), &why))
            ;
        else
            continue;
        *error = "line " + std::to_string(number) + ": " + why;
        return false;
    }
    return true;
}

bool loadSettings(Settings &s, std::string *error)
{
    std::string path = vrl_path(PATH_EXTRACTOR_SETTINGS);
    std::ifstream file(path);
    if (file) {
        std::stringstream text;
        text << file.rdbuf();
        if (!applySettingsText(s, text.str(), error)) {
            *error = path + ": " + *error;
            return false;
        }
    }
    std::vector<const char *> keys;
    for (const NumberKey &k : NUMBER_KEYS)
        keys.push_back(k.name);
    for (const ListKey &k : LIST_KEYS)
        keys.push_back(k.name);
    keys.push_back("thumb_width");
    for (const char *key : keys) {
        std::string name = envName(key);
        const char *value = std::getenv(name.c_str());
        if (value && !applyOne(s, key, trim(value), error)) {
            *error = name + ": " + *error;
            return false;
        }
    }
    return true;
}

} // namespace extractor
