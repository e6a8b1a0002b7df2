// ixolab's subcommands that live in files of their own.
#ifndef IXOTCP_LAB_IXOLAB_H
#define IXOTCP_LAB_IXOLAB_H

// argv holds the options only (after "sweep").
int sweep_main(int argc, char** argv);

#endif
