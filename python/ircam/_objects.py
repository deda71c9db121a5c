"""Object parameters: what a conversion applies to read an object's temperature."""

import dataclasses


@dataclasses.dataclass(frozen=True)
class ObjectParameters:
    """What a camera's conversions apply to read an object's temperature, not a black body's.

    emissivity               0.01 to 1: the fraction of a black body's radiation the surface emits
    reflected_temperature    the apparent temperature of the surroundings it reflects, degrees C
    atmosphere_temperature   the air between camera and object, degrees C
    atmosphere_transmission  0.01 to 1: the fraction the air passes

    The defaults are neutral: the conversions then read a black body, bit for
    bit as without object parameters. The library keeps them in 32-bit floats,
    so a value read back is the nearest float32 of the one set (0.3 reads
    0.30000001192092896).
    """

    emissivity: float = 1.0
    reflected_temperature: float = 24.0
    atmosphere_temperature: float = 24.0
    atmosphere_transmission: float = 1.0

    @classmethod
    def _from_native(cls, p):
        return cls(p.emissivity, p.reflectedTemperature, p.atmosphereTemperature, p.atmosphereTransmission)
