// Reads the tracers of two consecutive snapshots and reports what it read.
#include <cstdio>

#include "../common.h"
#include "read_input.h"
#include "pass/account.h"

int main()
{
    Param.ReadLimit = -100;
    printf("%f\n", read_input());
    finish_account();
    return 0;
}
