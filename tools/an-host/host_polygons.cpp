#include "tools/an-host/host_polygons.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <tuple>

namespace an::host {

namespace {

// Whether a point comes before another along a line that is not level, from
// bottom to top, or along a level line, from left to right.
bool below(const cv::Point2f& a, const cv::Point2f& b) { return std::tie(a.y, a.x) < std::tie(b.y, b.x); }

// Whether the difference x - y of doubles was computed exactly: its
// rounding error (Knuth's two-sum) is 0.
bool exactDifference(double difference, double x, double y) {
    const double yPart = difference - x;
    const double xPart = difference - yPart;
    return (x - xPart) + (-y - yPart) == 0.0;
}

// The sign of (b - a) x (d - c), exactly: 1 when the direction from c to d
// turns left (counterclockwise, with y upwards) of the direction from a to
// b, -1 when it turns right, 0 when they are parallel.
//
// In doubles first, with the bound on its rounding of Shewchuk's orientation
// test (each difference, product and the last difference rounds once):
// when the two products differ in sign, or one is 0, the sign is plain.
// When that cannot decide it (the two are nearly or wholly parallel), and
// the four differences are exact in doubles (as for points of a frame's
// size), the two products' rounding errors (fma) settle it when the rounded
// products are equal. Else it is summed exactly: spread out, it is a sum of
// 8 products of two floats, each exact in a double (they lie between 2^-298
// and 2^256 in size, or are 0: nothing is lost below, nothing overflows),
// summed into a list of doubles that do not overlap (each addition's
// rounding error kept as a part of its own), whose largest nonzero part has
// the sum's sign.
int turn(const cv::Point2f& a, const cv::Point2f& b, const cv::Point2f& c, const cv::Point2f& d) {
    const double ax = a.x, ay = a.y, bx = b.x, by = b.y, cx = c.x, cy = c.y, dx = d.x, dy = d.y;
    const double ux = bx - ax, uy = by - ay, vx = dx - cx, vy = dy - cy;
    const double left = ux * vy;
    const double right = uy * vx;
    const double det = left - right;
    const auto sign = [](double v) { return v > 0.0 ? 1 : v < 0.0 ? -1 : 0; };
    if ((left > 0.0 && right <= 0.0) || (left < 0.0 && right >= 0.0) || left == 0.0) return sign(det);
    const double bound = 4.0 * std::numeric_limits<double>::epsilon() * (std::fabs(left) + std::fabs(right));
    if (det > bound) return 1;
    if (det < -bound) return -1;
    if (left == right && exactDifference(ux, bx, ax) && exactDifference(uy, by, ay) && exactDifference(vx, dx, cx) &&
        exactDifference(vy, dy, cy)) {
        return sign(std::fma(ux, vy, -left) - std::fma(uy, vx, -right));
    }
    const double terms[8] = {bx * dy, -bx * cy, -ax * dy, ax * cy, -by * dx, by * cx, ay * dx, -ay * cx};
    double parts[8];
    int used = 0;
    for (const double term : terms) {
        double carry = term;
        for (int j = 0; j < used; ++j) {
            const double total = carry + parts[j];
            const double virtualPart = total - carry;
            const double error = (carry - (total - virtualPart)) + (parts[j] - virtualPart);
            parts[j] = error;
            carry = total;
        }
        parts[used++] = carry;
    }
    for (int j = used - 1; j >= 0; --j) {
        if (parts[j] != 0.0) return sign(parts[j]);
    }
    return 0;
}

// The side of the line through a and b (from a to b) that c lies on: 1 to
// the left, -1 to the right, 0 on it.
int side(const cv::Point2f& a, const cv::Point2f& b, const cv::Point2f& c) { return turn(a, b, a, c); }

// An edge of positive length, from its lower end to its upper one (from its
// left end to its right one when level). Upright and level ones have their
// line's place at hand.
struct Edge {
    enum Kind { kUpright, kLevel, kSlanted };
    cv::Point2f from, to;
    Kind kind;
    float place;  // x of an upright edge, y of a level one

    Edge(const cv::Point2f& a, const cv::Point2f& b)
        : from(a),
          to(b),
          kind(a.x == b.x ? kUpright : a.y == b.y ? kLevel : kSlanted),
          place(a.x == b.x ? a.x : a.y) {}
};

// Orders edges by the line they lie on: upright ones by their x, level ones
// by their y, and slanted ones by direction (all of them point into the
// same half turn, so the turn between two directions orders them), then,
// among parallel ones, by how far left their line lies. Edges on one line
// are equivalent.
bool lineBefore(const Edge& e, const Edge& f) {
    if (e.kind != f.kind) return e.kind < f.kind;
    if (e.kind != Edge::kSlanted) return e.place < f.place;
    const int t = turn(e.from, e.to, f.from, f.to);
    if (t != 0) return t > 0;
    return side(e.from, e.to, f.from) > 0;
}

// Whether the open segment between p and q (p != q) meets the open frame
// (0, cols) x (0, rows): unless they lie apart along an axis or the frame's
// corners lie all on one side of the segment's line (touching it at most),
// they meet.
bool meetsFrame(const cv::Point2f& p, const cv::Point2f& q, float cols, float rows) {
    if (std::max(p.x, q.x) <= 0.0f || std::min(p.x, q.x) >= cols) return false;
    if (std::max(p.y, q.y) <= 0.0f || std::min(p.y, q.y) >= rows) return false;
    bool left = false;
    bool right = false;
    for (const cv::Point2f corner : {cv::Point2f(0.0f, 0.0f), cv::Point2f(cols, 0.0f), cv::Point2f(0.0f, rows),
                                     cv::Point2f(cols, rows)}) {
        const int s = side(p, q, corner);
        left = left || s > 0;
        right = right || s < 0;
    }
    return left && right;
}

// Whether c lies inside by the crossing rule, counting the edges that a ray
// from c to the right crosses, an edge's lower end counting as on it and its
// upper end not. For a point on edges this is the fill just to the right of
// it, just above.
bool insideByCrossings(const std::vector<Edge>& edges, const cv::Point2f& c) {
    bool inside = false;
    for (const Edge& e : edges) {
        if (e.from.y <= c.y && c.y < e.to.y && side(e.from, e.to, c) > 0) inside = !inside;
    }
    return inside;
}

// The polygon's edges of positive length, each from its lower end; empty
// when a coordinate is not finite (none of the checks can then be made).
std::vector<Edge> edgesOf(const std::vector<cv::Point2f>& polygon, bool& finite) {
    finite = true;
    std::vector<Edge> edges;
    edges.reserve(polygon.size());
    for (std::size_t i = 0; i < polygon.size(); ++i) {
        const cv::Point2f& a = polygon[i];
        const cv::Point2f& b = polygon[(i + 1) % polygon.size()];
        if (!std::isfinite(a.x) || !std::isfinite(a.y)) {
            finite = false;
            return {};
        }
        if (a == b) continue;
        edges.push_back(below(a, b) ? Edge(a, b) : Edge(b, a));
    }
    return edges;
}

// Calls piece(p, q) for every piece from p to q of one line that edges on
// it cover an odd number of times, given their ends, until it returns true;
// returns whether one did. Along the line, the cover is odd past a point
// exactly when an odd number of ends lie before it or on it.
template <class Piece>
bool oddPieceAlong(std::vector<cv::Point2f>& ends, Piece& piece) {
    std::sort(ends.begin(), ends.end(), below);
    bool odd = false;
    for (std::size_t k = 0; k + 1 < ends.size(); ++k) {
        odd = !odd;
        if (odd && ends[k + 1] != ends[k] && piece(ends[k], ends[k + 1])) return true;
    }
    return false;
}

// Calls piece(p, q) for every piece of a line that the edges cover an odd
// number of times, from p to q, until it returns true; returns whether one
// did. Such a piece has the inside on one side of it and the outside on the
// other; where every piece is covered an even number of times, crossing
// them changes nothing, and no point is inside. Sorting the edges by their
// line brings those of each line together. Most polygons have an edge alone
// on its line, so the first edge's line is looked at first, in one pass.
// Exact, and n log n in the edges.
template <class Piece>
bool findOddPiece(std::vector<Edge> edges, Piece&& piece) {
    if (edges.empty()) return false;
    const auto sameLine = [](const Edge& e, const Edge& f) { return !lineBefore(e, f) && !lineBefore(f, e); };
    std::vector<cv::Point2f> ends;
    for (const Edge& e : edges) {
        if (sameLine(edges.front(), e)) ends.insert(ends.end(), {e.from, e.to});
    }
    if (oddPieceAlong(ends, piece)) return true;
    if (ends.size() == 2 * edges.size()) return false;  // all on that line
    std::sort(edges.begin(), edges.end(), lineBefore);
    for (std::size_t i = 0; i < edges.size();) {
        std::size_t j = i + 1;
        while (j < edges.size() && !lineBefore(edges[i], edges[j])) ++j;
        if (j - i == 1) {
            if (piece(edges[i].from, edges[i].to)) return true;
        } else {
            ends.clear();
            for (std::size_t k = i; k < j; ++k) ends.insert(ends.end(), {edges[k].from, edges[k].to});
            if (oddPieceAlong(ends, piece)) return true;
        }
        i = j;
    }
    return false;
}

// A sum of terms, each known to within an error, kept with what its
// additions lose (Knuth's two-sum gives that exactly): the rounded total and
// a bound on how far the exact sum lies from it, 0 while every term and
// every addition is exact.
class BoundedSum {
public:
    void add(double term, double error) {
        const double total = sum_ + term;
        const double termPart = total - sum_;
        const double lost = (sum_ - (total - termPart)) + (term - termPart);
        sum_ = total;
        error_ += std::fabs(lost) + error;
    }

    // At least the exact sum. The errors' own additions round too, by less
    // than the errors themselves (for fewer terms than 2^52): twice the
    // bound covers them, and the last step up the final addition.
    double upper() const {
        if (error_ == 0.0) return sum_;
        return std::nextafter(sum_ + 2.0 * error_, std::numeric_limits<double>::infinity());
    }

private:
    double sum_ = 0.0;
    double error_ = 0.0;
};

// Twice the area of the triangle o, a, b into the sum, with what rounding
// may have lost: exactly that when the differences are exact (the products'
// rounding errors by fma, their difference's by two-sum); else the bound of
// Shewchuk's orientation test, (3 + 16e) e of the products' sizes (e =
// 2^-53), taken as 4e.
void addTwiceTriangle(const cv::Point2f& o, const cv::Point2f& a, const cv::Point2f& b, BoundedSum& sum) {
    const double ox = o.x, oy = o.y, ax = a.x, ay = a.y, bx = b.x, by = b.y;
    const double ux = ax - ox, uy = ay - oy, vx = bx - ox, vy = by - oy;
    const double left = ux * vy;
    const double right = uy * vx;
    const double det = left - right;
    if (exactDifference(ux, ax, ox) && exactDifference(uy, ay, oy) && exactDifference(vx, bx, ox) &&
        exactDifference(vy, by, oy)) {
        const double rightPart = left - det;
        const double lost = (left - (det + rightPart)) + (rightPart - right);
        sum.add(std::fabs(det),
                std::fabs(lost) + std::fabs(std::fma(ux, vy, -left)) + std::fabs(std::fma(uy, vx, -right)));
    } else {
        sum.add(std::fabs(det), 2.0 * std::numeric_limits<double>::epsilon() * (std::fabs(left) + std::fabs(right)));
    }
}

}  // namespace

double enclosedAreaBound(const std::vector<cv::Point2f>& polygon) {
    if (polygon.empty()) return 0.0;
    for (const cv::Point2f& p : polygon) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::numeric_limits<double>::infinity();
    }
    // The bounds: each side exact or within e of its length, their product
    // within e more (taken as 4e in all).
    double minX = polygon[0].x, maxX = minX, minY = polygon[0].y, maxY = minY;
    for (const cv::Point2f& p : polygon) {
        minX = std::min<double>(minX, p.x);
        maxX = std::max<double>(maxX, p.x);
        minY = std::min<double>(minY, p.y);
        maxY = std::max<double>(maxY, p.y);
    }
    const double width = maxX - minX;
    const double height = maxY - minY;
    const double boxArea = width * height;
    const bool exactSides = exactDifference(width, maxX, minX) && exactDifference(height, maxY, minY);
    BoundedSum box;
    box.add(boxArea, exactSides ? std::fabs(std::fma(width, height, -boxArea))
                                : 2.0 * std::numeric_limits<double>::epsilon() * boxArea);
    // The triangles from the first point: a point filled by the crossing
    // rule lies in an odd number of them, so in one at least. The edges at
    // the first point make none.
    BoundedSum twice;
    for (std::size_t i = 1; i + 1 < polygon.size(); ++i) {
        addTwiceTriangle(polygon[0], polygon[i], polygon[i + 1], twice);
    }
    return std::min(box.upper(), twice.upper() / 2.0);
}

bool enclosesArea(const std::vector<cv::Point2f>& polygon) {
    bool finite = true;
    std::vector<Edge> edges = edgesOf(polygon, finite);
    if (!finite) return true;
    return findOddPiece(std::move(edges), [](const cv::Point2f&, const cv::Point2f&) { return true; });
}

bool enclosesAreaInFrame(const std::vector<cv::Point2f>& polygon, int cols, int rows) {
    if (cols <= 0 || rows <= 0) return false;
    bool finite = true;
    std::vector<Edge> edges = edgesOf(polygon, finite);
    if (!finite) return true;
    // A frame's size and half of it are exact as floats (below 2^24 pixels).
    const auto width = static_cast<float>(cols);
    const auto height = static_cast<float>(rows);
    // An odd piece through the frame has the inside on one side of it, in
    // the frame. Only the edges through the frame cover its points, so only
    // they are sorted.
    std::vector<Edge> through;
    for (const Edge& e : edges) {
        if (meetsFrame(e.from, e.to, width, height)) through.push_back(e);
    }
    if (findOddPiece(std::move(through),
                     [&](const cv::Point2f& p, const cv::Point2f& q) { return meetsFrame(p, q, width, height); })) {
        return true;
    }
    // Else nothing in the frame changes from inside to outside: the frame
    // is wholly inside or wholly outside, as its centre is.
    return insideByCrossings(edges, cv::Point2f(width / 2.0f, height / 2.0f));
}

}  // namespace an::host
