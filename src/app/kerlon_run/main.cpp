#include "app/kerlon_run/startup.h"

int main(int argc, char** argv)
{
    return kerlonMain(argc, argv);
}
