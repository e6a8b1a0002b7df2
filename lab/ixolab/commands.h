// ixolab's commands, one file each; argv holds the options only (after the
// command's name). main.cpp lists them.
#ifndef IXOTCP_LAB_IXOLAB_COMMANDS_H
#define IXOTCP_LAB_IXOLAB_COMMANDS_H

int run_main(int argc, char** argv);
int sweep_main(int argc, char** argv);
int model_main(int argc, char** argv);
int conform_main(int argc, char** argv);  // lab/conform
int view_main(int argc, char** argv);
int scenario_main(int argc, char** argv);

#endif
