package android.content;

// Stands in for the platform's application context, which the detector never reads.
public class Context {
}
