// Stands in for the image-acquisition library: only its being loaded counts.
extern "C" int TqvWiaLoaded()
{
    return 1;
}
