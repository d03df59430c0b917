// vesk command-line front end.
#include "cli.h"

int main(int argc, char **argv)
{
    return vesk_frontend_main(argc, argv);
}
