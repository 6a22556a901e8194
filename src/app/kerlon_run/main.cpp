#include "app/kerlon_run/startup.h"
#include "quorra/console.h"

int main(int argc, char** argv)
{
    // Every console line written whole, whichever thread prints it.
    console::Console console;
    return kerlonMain(argc, argv);
}
