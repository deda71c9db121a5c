// object_temperature_test.cpp - object temperatures (emissivity, reflected
// temperature, atmosphere) against a model written independently of the
// library, and their bit-for-bit agreement with the flat conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "ircam.h"
#include "measurement/calvoro.h"
#include "measurement/camera_params.h"
#include "measurement/object_temperature.h"
#include "measurement/temperature.h"
#include "support/calibration_cases.h"

namespace ircam {
namespace {

using test::Calibration;
// Monotonic over -40..600 C; the last one is the simulator's.
const Calibration kCalibrations[] = {
    {"mild quartic", {8000, 40, 0.02, 1e-5, 1e-9}, 25, 0.5},
    {"radiometric", {3000, 10, 0.05, 5e-5, 2e-8}, 20, -0.3},
    {"simulator", {8000, 60, 0.25, -0.0005, 0.000001}, 20, 0},
};

CameraParams Block(const Calibration& cal) { return test::CalibrationBlock(cal); }

// A camera's scale of its own: the block published there and snapshot as
// a conversion takes it.
TemperatureScale g_scale;
CalibrationModel Model(const Calibration& cal) {
    g_scale.Params().Publish(Block(cal));
    return g_scale.Params().Model();
}

// ---- The independent model: extended precision, Horner, bisection ----
long double P(const Calibration& cal, long double x) {
    const double* c = cal.c;
    return c[0] + x * (c[1] + x * (c[2] + x * (c[3] + x * c[4])));
}
// The gray value of temperature t at the room pair (room, roomGray).
long double Signal(const Calibration& cal, long double t, float room, uint16_t roomGray) {
    return P(cal, t - cal.t0) - P(cal, (long double)room - cal.t0) + roomGray;
}
// The temperature whose signal is s, by bisection over -100..700 C (the
// calibrations are monotonic there), plus the offset; NaN outside.
double TemperatureOf(const Calibration& cal, long double s, float room, uint16_t roomGray) {
    long double lo = -100.0L, hi = 700.0L;
    const long double sLo = Signal(cal, lo, room, roomGray), sHi = Signal(cal, hi, room, roomGray);
    if (!(s >= sLo && s <= sHi)) return std::numeric_limits<double>::quiet_NaN();
    for (int i = 0; i < 200; ++i) {
        const long double mid = (lo + hi) / 2;
        (Signal(cal, mid, room, roomGray) < s ? lo : hi) = mid;
    }
    return double((lo + hi) / 2) + cal.offset;
}
double Slope(const Calibration& cal, double t) {
    const double x = t - cal.t0;
    const double* c = cal.c;
    return c[1] + 2 * c[2] * x + 3 * c[3] * x * x + 4 * c[4] * x * x * x;
}

ObjectParameters Params(float e, float reflected, float atmosphere, float t) {
    ObjectParameters p;
    p.emissivity = e;
    p.reflectedTemperature = reflected;
    p.atmosphereTemperature = atmosphere;
    p.atmosphereTransmission = t;
    return p;
}

bool SameFloat(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

constexpr float kRoom = 24.0f;
constexpr uint16_t kRoomGray = 20000;  // -40..600 C within 0..65535 for every calibration

TEST(ObjectTemperature, AgreesWithTheModelOverATable) {
    const CCalvoro solver;
    const float emissivities[] = {1.0f, 0.95f, 0.6f, 0.3f, 0.1f};
    const float transmissions[] = {1.0f, 0.85f, 0.4f};
    const float objects[] = {-20.0f, 0.0f, 24.0f, 37.5f, 80.0f, 150.0f, 300.0f};
    const float reflected = 31.0f, atmosphere = 12.0f;
    for (const auto& cal : kCalibrations) {
        for (float e : emissivities) {
            for (float t : transmissions) {
                const ObjectConverter converter(solver, Model(cal), kRoom, kRoomGray,
                                                Params(e, reflected, atmosphere, t));
                const long double background = (1.0L - e) * t * Signal(cal, reflected, kRoom, kRoomGray) +
                                               (1.0L - t) * Signal(cal, atmosphere, kRoom, kRoomGray);
                for (float object : objects) {
                    // What the camera measures: the mixed signal as a whole gray level.
                    const long double measured =
                        (long double)e * t * Signal(cal, object, kRoom, kRoomGray) + background;
                    if (measured < 0 || measured > 65535) continue;
                    const uint16_t gray = static_cast<uint16_t>(std::lround((double)measured));
                    const double expected = TemperatureOf(cal, (gray - background) / ((long double)e * t), kRoom,
                                                          kRoomGray);
                    const float got = converter.Convert(gray);
                    ASSERT_FALSE(std::isnan(expected)) << cal.name;
                    // Float rounding of the temperature.
                    ASSERT_NEAR(got, expected, 2e-4 + 2e-7 * std::fabs(expected))
                        << cal.name << " e=" << e << " t=" << t << " object=" << object;
                    // And the object comes back within the half gray step the
                    // measurement rounded to, seen through e t.
                    const double step = 0.5 / (double(e) * t * Slope(cal, object));
                    ASSERT_NEAR(got - cal.offset, object, step + 1e-3)
                        << cal.name << " e=" << e << " t=" << t << " object=" << object;
                }
            }
        }
    }
}

// A grey plate at 80 C of emissivity 0.3 reflecting 24 C surroundings,
// seen through the simulator's calibration: the flat reading is that of a
// black body and far too low; the object parameters give 80 C back.
TEST(ObjectTemperature, ShinyPlateRecovered) {
    const CCalvoro solver;
    const Calibration& cal = kCalibrations[2];
    const uint16_t roomGray = static_cast<uint16_t>(std::lround((double)Signal(cal, 24.0L, kRoom, 0)));
    const long double measured =
        0.3L * Signal(cal, 80.0L, kRoom, roomGray) + 0.7L * Signal(cal, 24.0L, kRoom, roomGray);
    const uint16_t gray = static_cast<uint16_t>(std::lround((double)measured));
    const ObjectConverter plate(solver, Model(cal), kRoom, roomGray, Params(0.3f, 24.0f, 24.0f, 1.0f));
    const ObjectConverter blackBody(solver, Model(cal), kRoom, roomGray, ObjectParameters{});
    EXPECT_NEAR(plate.Convert(gray), 80.0, 0.2);
    EXPECT_LT(blackBody.Convert(gray), 50.0f);
    // The wrong reflected temperature gives a wrong reading too.
    const ObjectConverter wrong(solver, Model(cal), kRoom, roomGray, Params(0.3f, 0.0f, 24.0f, 1.0f));
    EXPECT_GT(std::fabs(wrong.Convert(gray) - 80.0f), 5.0f);
}

// Neutral parameters are the flat conversion, whatever the two temperatures,
// single values and maps alike, for every level.
TEST(ObjectTemperature, NeutralIsTheFlatConversionBitForBit) {
    const CCalvoro solver;
    std::vector<uint16_t> levels(65536);
    for (int g = 0; g < 65536; ++g) levels[g] = static_cast<uint16_t>(g);
    std::vector<float> flatMap(65536), table(65536);
    for (const auto& cal : kCalibrations) {
        const CalibrationModel model = Model(cal);
        for (const uint16_t roomGray : {uint16_t{0}, kRoomGray}) {
            g_scale.SetRoomTemperature(kRoom);
            ASSERT_EQ(g_scale.TemperatureMap(solver, levels.data(), flatMap.data(), 65536, roomGray), 65536);
            const ObjectConverter converter(solver, model, kRoom, roomGray,
                                            Params(1.0f, -200.0f, 2500.0f, 1.0f));
            ASSERT_TRUE(converter.neutral());
            converter.Table(table.data());
            for (int g = 0; g < 65536; g += (g % 7 == 0) ? 1 : 61) {
                const float flat = g_scale.GrayToTemperature(solver, static_cast<uint16_t>(g), kRoom, roomGray);
                ASSERT_TRUE(SameFloat(converter.Convert(static_cast<uint16_t>(g)), flat)) << cal.name << " " << g;
            }
            for (int g = 0; g < 65536; ++g) {
                ASSERT_TRUE(SameFloat(table[g], flatMap[g])) << cal.name << " level " << g;
            }
        }
    }
}

// The whole-level table and single conversions give the same float for
// every level, NaN where no temperature gives the object's signal.
TEST(ObjectTemperature, TableEqualsSingleConversions) {
    const CCalvoro solver;
    std::vector<float> table(65536);
    const ObjectParameters sets[] = {
        Params(0.3f, 24.0f, 24.0f, 1.0f),
        Params(0.95f, 40.0f, 10.0f, 0.7f),
        Params(0.01f, 500.0f, -30.0f, 0.01f),
    };
    for (const auto& cal : kCalibrations) {
        for (const auto& p : sets) {
            const ObjectConverter converter(solver, Model(cal), kRoom, kRoomGray, p);
            converter.Table(table.data());
            int nan = 0;
            for (int g = 0; g < 65536; ++g) {
                const float single = converter.Convert(static_cast<uint16_t>(g));
                ASSERT_TRUE(SameFloat(single, table[g]) || (std::isnan(single) && std::isnan(table[g])))
                    << cal.name << " e=" << p.emissivity << " level " << g << ": " << single << " vs " << table[g];
                nan += std::isnan(single) ? 1 : 0;
            }
            EXPECT_LT(nan, 65536) << cal.name;
        }
    }
}

// The solver takes any gray value: between levels, below 0 and above 65535.
// Where no temperature gives it (below the minimum of a polynomial that
// turns), or it is not finite, the answer is NaN.
TEST(ObjectTemperature, SignalsBetweenAndBeyondTheLevels) {
    const CCalvoro solver;
    for (const auto& cal : kCalibrations) {
        const ObjectConverter converter(solver, Model(cal), kRoom, kRoomGray, ObjectParameters{});
        for (double signal : {-3000.25, 0.5, 12345.75, 65535.5, 70000.125, 90000.0}) {
            const double expected = TemperatureOf(cal, signal, kRoom, kRoomGray);
            if (std::isnan(expected)) continue;
            EXPECT_NEAR(converter.TemperatureOfSignal(signal), expected, 2e-4 + 2e-7 * std::fabs(expected))
                << cal.name << " signal " << signal;
        }
        EXPECT_TRUE(std::isnan(converter.TemperatureOfSignal(std::numeric_limits<double>::quiet_NaN())));
        EXPECT_TRUE(std::isnan(converter.TemperatureOfSignal(std::numeric_limits<double>::infinity())));
        EXPECT_TRUE(std::isnan(converter.TemperatureOfSignal(-1e300)));
    }
    // P = 1000 + x^2 (T0 = 0): nothing below 1000, two roots above.
    const Calibration bowl{"bowl", {1000, 0, 1, 0, 0}, 0, 0};
    const ObjectConverter converter(solver, Model(bowl), 0.0f, 1000, ObjectParameters{});
    // Room 0 C at gray 1000: a signal s is the target s of P.
    EXPECT_TRUE(std::isnan(converter.TemperatureOfSignal(999.5)));
    EXPECT_TRUE(std::isnan(converter.TemperatureOfSignal(-20000.0)));
    EXPECT_NEAR(converter.TemperatureOfSignal(3500.0), 50.0, 1e-4);  // the branch of the start, 90 C
    // Its mirror, P = 1000 - x^2 on its falling branch: nothing above 1000.
    const Calibration cap{"cap", {1000, 0, -1, 0, 0}, 0, 0};
    const ObjectConverter capped(solver, Model(cap), 0.0f, 1000, ObjectParameters{});
    EXPECT_TRUE(std::isnan(capped.TemperatureOfSignal(1000.5)));
    EXPECT_TRUE(std::isnan(capped.TemperatureOfSignal(1e9)));
    EXPECT_NEAR(capped.TemperatureOfSignal(-1500.0), 50.0, 1e-4);
    // A cubic takes every value: far beyond the levels it still answers.
    const Calibration cubic{"cubic", {0, 10, 0, 0.001, 0}, 0, 0};
    const ObjectConverter steep(solver, Model(cubic), 0.0f, 0, ObjectParameters{});
    EXPECT_NEAR(steep.TemperatureOfSignal(-2000.0), -100.0, 1e-3);  // 10 (-100) + 0.001 (-100)^3
    // The object's signal driven below the minimum: NaN in both paths.
    const ObjectConverter shiny(solver, Model(bowl), 0.0f, 1000, Params(0.1f, 60.0f, 0.0f, 1.0f));
    const uint16_t below = 1500;  // (1500 - 0.9 (1000 + 3600)) / 0.1 < 1000
    EXPECT_TRUE(std::isnan(shiny.Convert(below)));
    std::vector<float> table(65536);
    shiny.Table(table.data());
    EXPECT_TRUE(std::isnan(table[below]));
}

TEST(ObjectTemperature, ParametersOutOfRangeAreNamed) {
    using E = ObjectParameterError;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct {
        ObjectParameters p;
        E error;
    } cases[] = {
        {Params(1.0f, 24.0f, 24.0f, 1.0f), E::None},
        {Params(0.01f, -273.15f, 3000.0f, 0.01f), E::None},
        {Params(0.0f, 24.0f, 24.0f, 1.0f), E::Emissivity},
        {Params(0.0099f, 24.0f, 24.0f, 1.0f), E::Emissivity},
        {Params(1.0001f, 24.0f, 24.0f, 1.0f), E::Emissivity},
        {Params(nan, 24.0f, 24.0f, 1.0f), E::Emissivity},
        {Params(-0.5f, 24.0f, 24.0f, 1.0f), E::Emissivity},
        {Params(0.5f, -274.0f, 24.0f, 1.0f), E::ReflectedTemperature},
        {Params(0.5f, nan, 24.0f, 1.0f), E::ReflectedTemperature},
        {Params(0.5f, 3000.5f, 24.0f, 1.0f), E::ReflectedTemperature},
        {Params(0.5f, 24.0f, inf, 1.0f), E::AtmosphereTemperature},
        {Params(0.5f, 24.0f, -300.0f, 1.0f), E::AtmosphereTemperature},
        {Params(0.5f, 24.0f, 24.0f, 0.0f), E::Transmission},
        {Params(0.5f, 24.0f, 24.0f, 1.5f), E::Transmission},
        {Params(0.5f, 24.0f, 24.0f, nan), E::Transmission},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(CheckObjectParameters(tc.p), tc.error)
            << tc.p.emissivity << " " << tc.p.reflectedTemperature << " " << tc.p.atmosphereTemperature << " "
            << tc.p.atmosphereTransmission;
    }
}

// The kept table follows every condition it depends on, and maps as the
// converter of those conditions converts.
TEST(ObjectTemperature, TableFollowsItsConditions) {
    const CCalvoro solver;
    ObjectTemperatureTable table;
    const ObjectParameters plate = Params(0.3f, 24.0f, 24.0f, 1.0f);
    const CalibrationModel model = Model(kCalibrations[0]);
    EXPECT_FALSE(table.Holds(model, kRoom, kRoomGray, plate));
    table.Prepare(solver, model, kRoom, kRoomGray, plate);
    EXPECT_TRUE(table.Holds(model, kRoom, kRoomGray, plate));
    EXPECT_FALSE(table.Holds(model, 25.0f, kRoomGray, plate));
    EXPECT_FALSE(table.Holds(model, kRoom, kRoomGray + 1, plate));
    EXPECT_FALSE(table.Holds(model, kRoom, kRoomGray, Params(0.3f, 25.0f, 24.0f, 1.0f)));
    EXPECT_FALSE(table.Holds(Model(kCalibrations[1]), kRoom, kRoomGray, plate));
    // Neutral sets convert alike whatever their temperatures.
    table.Prepare(solver, model, kRoom, kRoomGray, ObjectParameters{});
    EXPECT_TRUE(table.Holds(model, kRoom, kRoomGray, Params(1.0f, 80.0f, -10.0f, 1.0f)));

    table.Prepare(solver, model, kRoom, kRoomGray, plate);
    const ObjectConverter converter(solver, model, kRoom, kRoomGray, plate);
    const std::vector<uint16_t> grays = {0, 1, kRoomGray, 21000, 30000, 65535};
    std::vector<float> out(grays.size());
    table.Map(grays.data(), out.data(), static_cast<int32_t>(grays.size()));
    for (size_t i = 0; i < grays.size(); ++i) {
        const float single = converter.Convert(grays[i]);
        EXPECT_TRUE(SameFloat(out[i], single) || (std::isnan(out[i]) && std::isnan(single))) << grays[i];
    }
}

}  // namespace
}  // namespace ircam
