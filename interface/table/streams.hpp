/*
 * Declares the payload records first and then, per stream, one list of kinds that is expanded
 * three times: into the table of descriptors, into the bindings between payload types and
 * descriptors, and into the variant that holds one message. The payload types have to stand above
 * those lists, which name them. Both streams count their kinds from 1, so a kind means nothing
 * without its stream: 1 is "changed" among the events and "audio" among the frames. Frames that
 * share a field give it the same key, from at 3 and size at 4, which is why AudioFrame skips 2 and
 * KeyFrame begins at 3.
 */
#pragma once
// The messages of the two streams: watch events and call-media frames, each kind with its
// payload record and its descriptor; key 0 of a message is its kind.

#include "interface/typed/stream.hpp"

namespace velkaron_interface::table {

// Payload keys start at 1 because the kind occupies key 0 of the same record: a change with seq 9
// travels as {0: 1, 1: 9}.
#define VELKARON_CHANGED(F) F(1, seq, uint, required)
// Row 1 of VELKARON_EVENTS ties this type to EVENT_CHANGED, so it becomes one of the alternatives
// of Event.
VELKARON_RECORD(Changed, VELKARON_CHANGED)

#define VELKARON_REACHED(F)               \
    F(1, identity, bytes_n<8>, required) \
    F(2, name, text, required)
VELKARON_RECORD(Reached, VELKARON_REACHED)

#define VELKARON_NEW_CONTACT(F)           \
    F(1, identity, bytes_n<8>, required) \
    F(2, name, text, required)           \
    F(3, suggested, text, optional)      \
    F(4, meant_for, text, optional)
VELKARON_RECORD(NewContact, VELKARON_NEW_CONTACT)

#define VELKARON_AUDIO_FRAME(F)     \
    F(1, audio, bytes, required)   \
    F(3, from, bytes_n<8>, optional)
VELKARON_RECORD(AudioFrame, VELKARON_AUDIO_FRAME)

#define VELKARON_OTHER_FRAME(F)            \
    F(1, frame, bytes, required)          \
    F(2, format, bytes_n<32>, required)   \
    F(3, from, bytes_n<8>, optional)      \
    F(4, size, uint, optional)
VELKARON_RECORD(OtherFrame, VELKARON_OTHER_FRAME)

#define VELKARON_VIEWPORT_FRAME(F)   \
    F(1, width, uint, required)     \
    F(2, height, uint, required)    \
    F(3, from, bytes_n<8>, optional)
VELKARON_RECORD(ViewportFrame, VELKARON_VIEWPORT_FRAME)

#define VELKARON_LEVEL_FRAME(F)    \
    F(1, level, uint, required)   \
    F(3, from, bytes_n<8>, optional)
VELKARON_RECORD(LevelFrame, VELKARON_LEVEL_FRAME)

#define VELKARON_ASKED_FRAME(F)     \
    F(1, small, boolean, required) \
    F(2, large, boolean, required)
VELKARON_RECORD(AskedFrame, VELKARON_ASKED_FRAME)

#define VELKARON_KEY_FRAME(F)             \
    F(3, from, bytes_n<8>, optional)     \
    F(4, size, uint, required)
VELKARON_RECORD(KeyFrame, VELKARON_KEY_FRAME)

#define VELKARON_CAMERA_FRAME(F) F(1, camera, boolean, required)
VELKARON_RECORD(CameraFrame, VELKARON_CAMERA_FRAME)

#define VELKARON_EVENTS(S)                          \
    S(1, "changed", EVENT_CHANGED, Changed)         \
    S(2, "reached", EVENT_REACHED, Reached)         \
    S(3, "new contact", EVENT_NEW_CONTACT, NewContact)
VELKARON_STREAM_TABLE(EVENTS, VELKARON_EVENTS)
VELKARON_STREAM_BINDINGS(VELKARON_EVENTS)

#define VELKARON_FRAMES(S)                          \
    S(1, "audio", FRAME_AUDIO, AudioFrame)          \
    S(2, "frame", FRAME_OTHER, OtherFrame)          \
    S(3, "viewport", FRAME_VIEWPORT, ViewportFrame) \
    S(4, "level", FRAME_LEVEL, LevelFrame)          \
    S(5, "asked", FRAME_ASKED, AskedFrame)          \
    S(6, "key", FRAME_KEY, KeyFrame)                \
    S(7, "camera", FRAME_CAMERA, CameraFrame)
VELKARON_STREAM_TABLE(FRAMES, VELKARON_FRAMES)
VELKARON_STREAM_BINDINGS(VELKARON_FRAMES)

// The watch stream's events and the call-media frames, one variant per kind.
using Event = VELKARON_STREAM_KINDS(EVENTS, VELKARON_EVENTS);
using Frame = VELKARON_STREAM_KINDS(FRAMES, VELKARON_FRAMES);

}  // namespace velkaron_interface::table
