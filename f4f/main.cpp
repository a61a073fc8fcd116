/* main.cpp - f4fconv: converts one HDS fragment and its metadata to FLV. */
#include "convert.h"

int main(int argc, char **argv) { return f4f::f4fconv_main(argc, argv); }
