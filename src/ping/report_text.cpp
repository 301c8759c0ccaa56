#include "ping/report_text.h"
#include "ping/ping_runner.h"

namespace hopwatch
{

using namespace ping_detail;

double round_to_microseconds(double ms)
{
    return std::round(ms * 1000.0) / 1000.0;
}

std::string shortest_number(double value)
{
    return without_trailing_zeros(fixed(round_to_microseconds(value), 3));
}

std::string round_trip_statistics(double minimum, double maximum, double total, long long received, int decimals)
{
    // The average gets the samples' own precision, and at least one decimal; rounded to a grid no
    // coarser than the one minimum and maximum lie on, it stays between them.
    const int places = std::max(1, decimals);
    const double average = received > 0 ? total / static_cast<double>(received) : 0.0;
    const std::string average_text = places == 1 ? fixed(average, 1) : without_trailing_zeros(fixed(average, places));
    return "Minimum = " + shortest_number(minimum) + "ms, Maximum = " + shortest_number(maximum) +
           "ms, Average = " + average_text + "ms";
}

long long loss_percent(long long sent, long long received)
{
    if (sent <= 0)
        return 0;
    const long long numerator = 100 * (sent - received);
    long long quotient = numerator / sent;
    const long long twice_rest = 2 * (numerator % sent);
    if (twice_rest > sent || (twice_rest == sent && quotient % 2 != 0))
        ++quotient;
    return quotient;
}

} // namespace hopwatch
