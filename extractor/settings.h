/* settings.h - thresholds and durations of the content checks.
 *
 * Defaults are those of a broadcast operator's first look: black after 2 s,
 * a frozen picture after 5 s, silence below -60 dBFS after 5 s, short-term
 * loudness outside -23 LUFS +/- 7 LU for 10 s. Each can be changed in the
 * settings file ("key = value", '#' comments) or by an environment variable
 * VRL_EXTRACTOR_<KEY in capitals>, which wins. The except_<check> keys list
 * channel ids (comma separated) where that condition is intended (a slate,
 * a silent channel): the check is measured but never raised there. */
#pragma once

#include <set>
#include <string>

namespace extractor {

struct Settings {
    double black_pixel = 0.10;        /* a pixel is black below this share of the luma range */
    double black_share = 0.98;        /* a picture is black from this share of black pixels */
    double black_seconds = 2.0;
    double frozen_noise_db = -60.0;   /* mean frame difference below this is "no change" */
    double frozen_seconds = 5.0;
    double silence_db = -60.0;        /* dBFS: samples below are silence */
    double silent_seconds = 5.0;
    double loudness_target = -23.0;   /* LUFS */
    double loudness_tolerance = 7.0;  /* LU either side of the target */
    double loudness_seconds = 10.0;
    int thumb_width = 160;            /* thumbnail width; height keeps the aspect, even */
    std::set<int> except_black, except_frozen, except_silent, except_loudness;
};

/* Applies "key = value" text over s. false with the first bad line in error;
 * the good lines before it are applied. */
bool applySettingsText(Settings &s, const std::string &text, std::string *error);
/* The settings file (when present) and then the environment over the defaults. */
bool loadSettings(Settings &s, std::string *error);

} // namespace extractor
