// Reads a snapshot pair and prints how far each tracer moved in x, on average.
#include <cstdio>

#include <tracer_reader/tracer_reader.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s FIRST.h5 SECOND.h5\n", argv[0]);
        return 2;
    }
    try {
        const tracer_reader::Pair pair = tracer_reader::read_pair(argv[1], argv[2]);
        const auto before = pair.field(0, "xcoord"), after = pair.field(1, "xcoord");
        double moved = 0;
        for (size_t i = 0; i < before.size(); i++)
            moved += after[i] - before[i];
        printf("%llu tracers, mean x shift %g\n",
               static_cast<unsigned long long>(pair.entries()), moved / before.size());
    } catch (const tracer_reader::ReadError &error) {
        fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
