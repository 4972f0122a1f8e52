<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>TARN</name>
    <message>
        <source>Error 101</source>
        <comment>Not enough memory for the sound buffers.</comment>
        <translation>There is not enough memory to play sound. Quit other applications, then choose the sound card again in Preferences.</translation>
    </message>
    <message>
        <source>Error 102</source>
        <comment>A sound card operation without an open sound card.</comment>
        <translation>No sound card is open for playing. Choose a sound card in Preferences.</translation>
    </message>
    <message>
        <source>Error 103</source>
        <comment>The chosen sound card is not there or cannot be opened.</comment>
        <translation>The sound card could not be opened. Make sure it is connected and not in use by another application, or choose another sound card in Preferences.</translation>
    </message>
    <message>
        <source>Error 104</source>
        <comment>An output outside the sound card&apos;s channels.</comment>
        <translation>The sound card does not have the chosen output. Choose another Main or Monitor output in Preferences.</translation>
    </message>
    <message>
        <source>Error 111</source>
        <comment>The sound card opened but would not start playing.</comment>
        <translation>The sound card could not be started. Close other applications that play sound, or choose another sound card in Preferences.</translation>
    </message>
    <message>
        <source>Error 119</source>
        <comment>The sound card refused the buffer size.</comment>
        <translation>The sound card does not accept this buffer size. Choose another Buffer Size in Preferences.</translation>
    </message>
    <message>
        <source>Error 120</source>
        <comment>The sound card supports none of the sample rates tried.</comment>
        <translation>The sound card does not accept the sample rate. Choose another Sample Rate or another sound card in Preferences.</translation>
    </message>
    <message>
        <source>Error 121</source>
        <comment>The sound card went away while playing.</comment>
        <translation>The sound card was disconnected. Connect it again, or choose another sound card in Preferences.</translation>
    </message>
</context>
</TS>
