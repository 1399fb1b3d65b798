// dither_figures: what the device's conversion to 8 bits does to quiet sound, with the TPDF dither
// it applies and with plain truncation (what a conversion without dither does: the top byte). On
// a 1 kHz tone at -40 dBFS and on digital silence, 16-bit input at 0 dB, it prints per method:
//   noise floor  the residual after the tone (and the offset) is taken out, in dBFS
//   THD+N        the same residual against the tone, in dB
//   harmonics    the tone's 2nd to 9th harmonics together, against the tone, in dB
//   offset       the mean error, in 8-bit steps
// dBFS here is against a full-scale sine (a full-scale sine's RMS is 0 dBFS).
//
//   build/dither_figures [SECONDS]
#include "volume.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double RATE = 44100.0;
constexpr double TONE_HZ = 1000.0;
constexpr double FULL_SCALE = 32768.0;

struct figures {
    double floor_dbfs;
    double thd_n_db;
    double harmonics_db;
    double offset_steps;
};

// The amplitude of the sinusoid at hz in x (least squares over whole cycles, near enough).
double amplitude_at(const std::vector<double>& x, double hz, double* phase_cos, double* phase_sin)
{
    double c = 0;
    double s = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double w = 2.0 * PI * hz * static_cast<double>(i) / RATE;
        c += x[i] * std::cos(w);
        s += x[i] * std::sin(w);
    }
    c *= 2.0 / static_cast<double>(x.size());
    s *= 2.0 / static_cast<double>(x.size());
    *phase_cos = c;
    *phase_sin = s;
    return std::hypot(c, s);
}

double db(double ratio)
{
    return ratio > 0 ? 20.0 * std::log10(ratio) : -INFINITY;
}

figures measure(const std::vector<std::int16_t>& in, dither* noise)
{
    std::vector<std::uint8_t> out(in.size());
    convert_to_client(in.data(), sample_format::s16_le, static_cast<std::uint32_t>(in.size()), UNITY_GAIN, false,
                      noise, out.data());
    // The output in 16-bit units, less the input: the conversion's error.
    std::vector<double> error(in.size());
    std::vector<double> played(in.size());
    double mean = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        played[i] = (static_cast<double>(out[i]) - 128.0) * 256.0;
        error[i] = played[i] - static_cast<double>(in[i]);
        mean += error[i];
    }
    mean /= static_cast<double>(in.size());
    double c = 0;
    double s = 0;
    const double tone = amplitude_at(played, TONE_HZ, &c, &s);
    // The residual: what is played, less the tone as played and the offset.
    double residual = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const double w = 2.0 * PI * TONE_HZ * static_cast<double>(i) / RATE;
        const double r = played[i] - mean - c * std::cos(w) - s * std::sin(w);
        residual += r * r;
    }
    residual = std::sqrt(residual / static_cast<double>(in.size()));
    double harmonics = 0;
    for (int h = 2; h <= 9; ++h) {
        const double a = amplitude_at(played, TONE_HZ * h, &c, &s);
        harmonics += a * a;
    }
    const double tone_rms = tone / std::sqrt(2.0);
    return figures{db(residual / (FULL_SCALE / std::sqrt(2.0))), db(residual / tone_rms),
                   db(std::sqrt(harmonics) / tone), mean / 256.0};
}

void print(const char* signal, const char* method, const figures& f)
{
    std::printf("%-22s %-11s %9.1f %9.1f %10.1f %8.3f\n", signal, method, f.floor_dbfs, f.thd_n_db, f.harmonics_db,
                f.offset_steps);
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 2.0;
    if (argc > 2 || (argc == 2 && (seconds = std::strtod(argv[1], nullptr)) <= 0)) {
        std::fputs("usage: dither_figures [SECONDS]\n", stderr);
        return 2;
    }
    const auto n = static_cast<std::size_t>(seconds * RATE);
    std::vector<std::int16_t> tone(n);
    const double amplitude = FULL_SCALE * std::pow(10.0, -40.0 / 20.0);
    for (std::size_t i = 0; i < n; ++i) {
        tone[i] = static_cast<std::int16_t>(
            std::lround(amplitude * std::sin(2.0 * PI * TONE_HZ * static_cast<double>(i) / RATE)));
    }
    const std::vector<std::int16_t> silence(n, 0);

    std::printf("16-bit input at 0 dB to the client's 8 bits, %.1f s at 44100 Hz\n", seconds);
    std::printf("%-22s %-11s %9s %9s %10s %8s\n", "signal", "method", "floor", "THD+N", "harmonics", "offset");
    std::printf("%-22s %-11s %9s %9s %10s %8s\n", "", "", "dBFS", "dB", "dB", "steps");
    dither noise = dither_seeded(1);
    print("1 kHz tone, -40 dBFS", "TPDF", measure(tone, &noise));
    print("1 kHz tone, -40 dBFS", "truncation", measure(tone, nullptr));
    // On silence the figures against a tone mean nothing: the floor and the offset say it all.
    const figures quiet_dither = measure(silence, &noise);
    const figures quiet_truncation = measure(silence, nullptr);
    std::printf("%-22s %-11s %9.1f %9s %10s %8.3f\n", "digital silence", "TPDF", quiet_dither.floor_dbfs, "-", "-",
                quiet_dither.offset_steps);
    std::printf("%-22s %-11s %9.1f %9s %10s %8.3f\n", "digital silence", "truncation", quiet_truncation.floor_dbfs,
                "-", "-", quiet_truncation.offset_steps);
    return 0;
}
