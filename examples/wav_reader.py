"""Reads WAV audio from a stream, front to back, for the example program:
files, pipes and standard input alike, since nothing here seeks.

Takes PCM of 8 to 32 bits and IEEE float of 32 or 64 bits, in the plain
header or in WAVE_FORMAT_EXTENSIBLE, in RIFF files and in the RF64 (or BW64)
files of 4 GiB and more, and turns any of them into numbers on the 16-bit
scale. A recording that ends early gives what it holds in whole frames;
`Data` says afterwards what was missing or dropped.

Standard library only; runs on Python 3.6 and later.
"""
import array
import struct
import sys

PCM, FLOAT, EXTENSIBLE = 1, 3, 0xFFFE
# The GUID of an extensible header's subformat is the plain format tag
# followed by these 14 bytes.
_GUID_TAIL = b"\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
_KNOWN_TAGS = {2: "ADPCM", 6: "A-law", 7: "mu-law", 0x11: "IMA ADPCM", 0x31: "GSM 6.10",
               0x50: "MPEG", 0x55: "MP3"}
# Writers that cannot seek back to fill in the data size put one of these.
_STREAMED_SIZES = (0, 0xFFFFFFFF)
_STREAMED_FROM = 0x7FFFF000
_STREAMED_SIZES_64 = (0, 0xFFFFFFFFFFFFFFFF)

# What a WAV file starts with. RF64 and BW64 share a layout: a ds64 chunk
# first gives the 64-bit sizes of the data chunk and of any other chunk
# whose 32-bit size says 0xFFFFFFFF.
HEADER_IDS = (b"RIFF", b"RF64", b"BW64")
_SIZE_IN_DS64 = 0xFFFFFFFF
# riffSize, dataSize, sampleCount, tableLength; then the table's entries.
_DS64 = struct.Struct("<QQQI")
_DS64_ENTRY = struct.Struct("<4sQ")


class NotWav(Exception):
    """The stream is not a WAV file: too short or empty."""


class Unreadable(Exception):
    """A WAV header this module cannot take; the text says what is wrong."""


class Unsupported(Unreadable):
    """A WAV file of an encoding other than PCM or float."""


class Format(object):
    """What the header says: rate, channels, and how a sample is stored."""

    def __init__(self, rate, channels, sample_bytes, is_float):
        self.rate = rate
        self.channels = channels
        self.sample_bytes = sample_bytes
        self.is_float = is_float

    @property
    def frame_bytes(self):
        return self.channels * self.sample_bytes

    @property
    def scale(self):
        """What takes a sample as `samples` gives it to the 16-bit scale."""
        return 32768.0 if self.is_float else 1

    @property
    def is_pcm16(self):
        return self.sample_bytes == 2 and not self.is_float

    def describe(self):
        """'44100 Hz, 2 channels', with the encoding when it is not 16-bit PCM."""
        text = "%d Hz, %d channel%s" % (self.rate, self.channels, "" if self.channels == 1 else "s")
        if not self.is_pcm16:
            text += ", %d-bit %s" % (8 * self.sample_bytes, "float" if self.is_float else "PCM")
        return text


# A fmt or ds64 chunk is tens of bytes; any other chunk before the data, of
# any size, is read past a piece at a time.
_HEADER_CHUNK_LIMIT = 1 << 16
_SKIP_PIECE = 1 << 16


def _read(stream, size):
    data = stream.read(size)
    if len(data) < size:
        raise NotWav("it is too short")
    return data


def _skip(stream, size):
    while size > 0:
        size -= len(_read(stream, min(size, _SKIP_PIECE)))


def _format_of(fmt):
    """The Format of a fmt chunk's body."""
    if len(fmt) < 16:
        raise Unreadable("its fmt chunk is %d bytes long, not at least 16" % len(fmt))
    tag, channels, rate, _, block, bits = struct.unpack("<HHIIHH", fmt[:16])
    if tag == EXTENSIBLE:
        if len(fmt) < 40:
            raise Unreadable("its extensible fmt chunk is %d bytes long, not at least 40" % len(fmt))
        guid = fmt[24:40]
        if guid[4:] != _GUID_TAIL or guid[2:4] != b"\x00\x00":
            raise Unsupported("extensible audio of subformat %s" % guid.hex())
        tag = struct.unpack("<H", guid[:2])[0]
    if tag not in (PCM, FLOAT):
        raise Unsupported("%s audio (format %d)" % (_KNOWN_TAGS.get(tag, "compressed"), tag))
    if channels == 0:
        raise Unreadable("its header gives 0 channels")
    if rate < 1:
        raise Unreadable("its header gives a rate of %d Hz" % rate)
    sample_bytes = block // channels
    widths = (4, 8) if tag == FLOAT else (1, 2, 3, 4)
    if block != channels * sample_bytes or sample_bytes not in widths or not 0 < bits <= 8 * sample_bytes:
        raise Unreadable("its header gives %d-bit %s samples in frames of %d bytes for %d channels; "
                         "this program reads 8-, 16-, 24- and 32-bit PCM and 32- and 64-bit float"
                         % (bits, "float" if tag == FLOAT else "PCM", block, channels))
    return Format(rate, channels, sample_bytes, tag == FLOAT)


def _ds64_sizes(stream, header_id):
    """The 64-bit sizes of the ds64 chunk that follows an RF64 header, by
    chunk id."""
    chunk, size = struct.unpack("<4sI", _read(stream, 8))
    if chunk != b"ds64":
        raise Unreadable("its %s header is not followed by a ds64 chunk" % header_id.decode())
    if size < _DS64.size:
        raise Unreadable("its ds64 chunk is %d bytes long, not at least %d" % (size, _DS64.size))
    if size > _HEADER_CHUNK_LIMIT:
        raise Unreadable("its ds64 chunk is %d bytes long" % size)
    body = stream.read(size + size % 2)
    if len(body) < size:
        raise Unreadable("its ds64 chunk ends after %d of its %d bytes" % (len(body), size))
    _, data_size, _, entries = _DS64.unpack_from(body)
    table_end = _DS64.size + entries * _DS64_ENTRY.size
    if table_end > size:
        raise Unreadable("its ds64 chunk is %d bytes long, too short for its table of %d entries"
                         % (size, entries))
    sizes = dict(_DS64_ENTRY.iter_unpack(body[_DS64.size:table_end]))
    sizes[b"data"] = data_size
    return sizes


def read_header(stream, riff=None):
    """Reads up to the audio of the data chunk; returns (Format, data size in
    bytes or None when the writer did not know it). `riff` is the first
    bytes when the caller has already read them."""
    head = (riff or b"") + stream.read(12 - len(riff or b""))
    if len(head) < 12:
        raise NotWav("it is empty" if not head else "it is too short")
    if head[:4] not in HEADER_IDS:
        raise Unreadable("file does not start with RIFF id")
    if head[8:12] != b"WAVE":
        raise Unreadable("not a WAVE file")
    sizes = {} if head[:4] == b"RIFF" else _ds64_sizes(stream, head[:4])
    found = None
    while True:
        chunk, size = struct.unpack("<4sI", _read(stream, 8))
        streamed = size in _STREAMED_SIZES or size >= _STREAMED_FROM
        if size == _SIZE_IN_DS64 and chunk in sizes:
            size = sizes[chunk]
            streamed = size in _STREAMED_SIZES_64
        if chunk == b"data":
            if found is None:
                raise Unreadable("its data chunk comes before its fmt chunk")
            return found, None if streamed else size
        padded = size + size % 2
        if chunk != b"fmt ":
            _skip(stream, padded)
        elif size > _HEADER_CHUNK_LIMIT:
            raise Unreadable("its fmt chunk is %d bytes long" % size)
        else:
            found = _format_of(_read(stream, padded)[:size])


def _little_endian_16(data):
    samples = array.array("h")
    samples.frombytes(bytes(data))
    if sys.byteorder == "big":
        samples.byteswap()
    return samples


def _top_bytes(data, width):
    """The two most significant bytes of each little-endian sample."""
    out = bytearray(len(data) // width * 2)
    out[0::2] = data[width - 2::width]
    out[1::2] = data[width - 1::width]
    return out


_UNSIGNED_TO_HIGH_BYTE = bytes(range(128, 256)) + bytes(range(128))


def _eight_bit(data):
    """Unsigned 8-bit samples as the high bytes of 16-bit ones."""
    out = bytearray(2 * len(data))
    out[1::2] = data.translate(_UNSIGNED_TO_HIGH_BYTE)
    return out


def samples(data, found):
    """Whole frames of `found` as a sequence of interleaved numbers, which
    `found.scale` takes to the 16-bit scale. PCM of more than 16 bits loses
    its lower bits."""
    if found.is_float:
        values = array.array("f" if found.sample_bytes == 4 else "d")
        values.frombytes(data)
        if sys.byteorder == "big":
            values.byteswap()
        return values
    if found.sample_bytes == 1:
        return _little_endian_16(_eight_bit(data))
    if found.sample_bytes > 2:
        return _little_endian_16(_top_bytes(data, found.sample_bytes))
    return _little_endian_16(data)


class Data(object):
    """The audio of a data chunk in pieces of whole frames, read `piece_bytes`
    at a time (a whole number of frames). After iterating, `short_by` is how
    many bytes the header promised that never came and `partial` how many
    bytes of a last, partial frame were dropped."""

    def __init__(self, stream, found, size, piece_frames):
        self.stream = stream
        self.found = found
        self.size = size
        self.piece_bytes = piece_frames * found.frame_bytes
        self.read = 0
        self.short_by = 0
        self.partial = 0

    def __iter__(self):
        frame = self.found.frame_bytes
        while True:
            wanted = self.piece_bytes if self.size is None else min(self.piece_bytes, self.size - self.read)
            data = self.stream.read(wanted)
            self.read += len(data)
            ended = len(data) < wanted or self.read == self.size
            if ended:
                # Every piece before this one was whole frames.
                self.partial = len(data) % frame
                self.short_by = 0 if self.size is None else self.size - self.read
                data = data[:len(data) - self.partial]
            if data:
                yield data
            if ended:
                return

    @property
    def seconds(self):
        return (self.read - self.partial) // self.found.frame_bytes / float(self.found.rate)
