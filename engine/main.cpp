/* main.cpp - livemon, the OTT monitoring engine. */
#include "engine.h"

int main(int argc, char **argv)
{
    return livemon::livemonMain(argc, argv);
}
