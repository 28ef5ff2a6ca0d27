// The reader as it was before it read the stored bytes itself: every field
// through one library read, on one thread. For the benchmark, beside the
// program, on the same files.
#include <cstdio>

#include "../src/common.h"
#include "read_input.h"
#include "pass/account.h"

int main()
{
    set_library_read_only(true);
    Param.ReadLimit = -100;
    printf("%f\n", read_input());
    finish_account();
    return 0;
}
