// The standard's transform decoding written out, for tests that check the decoder-visible
// routines against it.
#ifndef VESK_TESTS_COMMON_STANDARD_TRANSFORM_H
#define VESK_TESTS_COMMON_STANDARD_TRANSFORM_H

// Transform decoding of a 4x4 block, clause 8.5.12.2, with d[i][j] = row i (vertical
// frequency), column j; returns r[i][j] before it is added to the prediction.
inline void standard_inverse4(const int d[4][4], int r[4][4])
{
    int f[4][4], h[4][4];
    for (int i = 0; i < 4; i++)
    {
        int e0 = d[i][0] + d[i][2], e1 = d[i][0] - d[i][2];
        int e2 = (d[i][1] >> 1) - d[i][3], e3 = d[i][1] + (d[i][3] >> 1);
        f[i][0] = e0 + e3, f[i][1] = e1 + e2, f[i][2] = e1 - e2, f[i][3] = e0 - e3;
    }
    for (int j = 0; j < 4; j++)
    {
        int g0 = f[0][j] + f[2][j], g1 = f[0][j] - f[2][j];
        int g2 = (f[1][j] >> 1) - f[3][j], g3 = f[1][j] + (f[3][j] >> 1);
        h[0][j] = g0 + g3, h[1][j] = g1 + g2, h[2][j] = g1 - g2, h[3][j] = g0 - g3;
    }
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            r[i][j] = (h[i][j] + 32) >> 6;
}

// One dimension of the 8x8 transform decoding, clause 8.5.13.2.
inline void standard_inverse8_1d(const int d[8], int g[8])
{
    int e[8], f[8];
    e[0] = d[0] + d[4];
    e[1] = -d[3] + d[5] - d[7] - (d[7] >> 1);
    e[2] = d[0] - d[4];
    e[3] = d[1] + d[7] - d[3] - (d[3] >> 1);
    e[4] = (d[2] >> 1) - d[6];
    e[5] = -d[1] + d[7] + d[5] + (d[5] >> 1);
    e[6] = d[2] + (d[6] >> 1);
    e[7] = d[3] + d[5] + d[1] + (d[1] >> 1);
    f[0] = e[0] + e[6];
    f[1] = e[1] + (e[7] >> 2);
    f[2] = e[2] + e[4];
    f[3] = e[3] + (e[5] >> 2);
    f[4] = e[2] - e[4];
    f[5] = (e[3] >> 2) - e[5];
    f[6] = e[0] - e[6];
    f[7] = e[7] - (e[1] >> 2);
    g[0] = f[0] + f[7], g[1] = f[2] + f[5], g[2] = f[4] + f[3], g[3] = f[6] + f[1];
    g[4] = f[6] - f[1], g[5] = f[4] - f[3], g[6] = f[2] - f[5], g[7] = f[0] - f[7];
}

inline void standard_inverse8(const int d[8][8], int r[8][8])
{
    int rows[8][8], col[8], out[8];
    for (int i = 0; i < 8; i++)
        standard_inverse8_1d(d[i], rows[i]);
    for (int j = 0; j < 8; j++)
    {
        for (int i = 0; i < 8; i++)
            col[i] = rows[i][j];
        standard_inverse8_1d(col, out);
        for (int i = 0; i < 8; i++)
            r[i][j] = (out[i] + 32) >> 6;
    }
}

#endif
