// vesk command-line front end.
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc > 1 && (!strcmp(argv[1], "--version") || !strcmp(argv[1], "-V"))) {
        printf("vesk 0.1\n");
        return 0;
    }
    printf("Syntax: vesk [options] -o outfile infile\n");
    return 0;
}
