/* The analysis documents: what a producer writes is what a reader gets back,
 * states keep their time until they change, outside texts stay one line. */
#include "clib/analysis_doc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

analysis::Document sample()
{
    analysis::Document doc;
    doc.source = "transport";
    doc.engine = 2;
    doc.channel = 7;
    doc.updated = 1765900000;
    analysis::Profile &p = doc.profile(1);
    p.sequence = 1234567890123LL;
    p.updated = 1765900000;
    analysis::Check &c = p.check("Continuity_count_error", 1765899000);
    analysis::setState(c, true, 1765899990);
    c.value = 2;
    c.total = 17;
    c.priority = 1;
    c.evidence = "pid 256: expected 5, got 7 <&\"'>";
    p.check("PAT_error", 1765899000);
    p.figures.push_back({"loudness", -23.5, "LUFS"});
    doc.profile(3).error = "truncated chunk";
    return doc;
}

TEST(AnalysisDoc, WhatIsWrittenReadsBackFieldForField)
{
    std::string dir = testing::TempDir() + "analysis_doc_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::string path = dir + "/analysis_7_transport.xml";
    std::string error;
    ASSERT_TRUE(analysis::write(path, sample(), &error)) << error;
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    auto doc = analysis::read(path, &error);
    ASSERT_TRUE(doc) << error;
    EXPECT_EQ(doc->source, "transport");
    EXPECT_EQ(doc->engine, 2);
    EXPECT_EQ(doc->channel, 7);
    EXPECT_EQ(doc->updated, 1765900000);
    ASSERT_EQ(doc->profiles.size(), 2u);
    const analysis::Profile *p = doc->findProfile(1);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->sequence, 1234567890123LL);
    EXPECT_TRUE(p->error.empty());
    ASSERT_EQ(p->checks.size(), 2u);
    const analysis::Check *c = p->findCheck("Continuity_count_error");
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->alarm);
    EXPECT_EQ(c->since, 1765899990);
    EXPECT_EQ(c->value, 2);
    EXPECT_EQ(c->total, 17);
    EXPECT_EQ(c->priority, 1);
    EXPECT_EQ(c->evidence, "pid 256: expected 5, got 7 <&\"'>");
    const analysis::Check *pat = p->findCheck("PAT_error");
    ASSERT_TRUE(pat);
    EXPECT_FALSE(pat->alarm);
    EXPECT_EQ(pat->priority, 0);
    EXPECT_TRUE(p->anyAlarm());
    ASSERT_EQ(p->figures.size(), 1u);
    EXPECT_EQ(p->figures[0].value, -23.5);
    EXPECT_EQ(p->figures[0].unit, "LUFS");
    EXPECT_EQ(doc->findProfile(3)->error, "truncated chunk");
    std::filesystem::remove_all(dir);
}

TEST(AnalysisDoc, StateKeepsItsTimeUntilItChanges)
{
    analysis::Check c;
    c.since = 100;
    analysis::setState(c, false, 200);
    EXPECT_EQ(c.since, 100);
    analysis::setState(c, true, 300);
    EXPECT_EQ(c.since, 300);
    analysis::setState(c, true, 400);
    EXPECT_EQ(c.since, 300);
    analysis::setState(c, false, 500);
    EXPECT_FALSE(c.alarm);
    EXPECT_EQ(c.since, 500);
}

TEST(AnalysisDoc, OutsideTextsStayOneLine)
{
    analysis::Document doc = sample();
    doc.profiles[0].checks[0].evidence = "line\nforged\x1b[2J\x7f";
    std::string error;
    auto back = analysis::parse(analysis::toXml(doc), &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->profiles[0].checks[0].evidence, "line^Jforged^[[2J^?");
}

TEST(AnalysisDoc, ReadRefusesWhatIsNoAnalysisDocument)
{
    struct Case {
        const char *text;
    } cases[] = {
        {""},
        {"<analysis source=\"x\""},
        {"<stream><profile/></stream>"},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_FALSE(analysis::parse(c.text, &error)) << c.text;
        EXPECT_FALSE(error.empty()) << c.text;
    }
    std::string error;
    EXPECT_FALSE(analysis::read("/nonexistent/analysis_1_content.xml", &error));
    EXPECT_NE(error.find("/nonexistent/analysis_1_content.xml"), std::string::npos);
}

} // namespace
