// The retargeting test's judge: the shared measures (tools/judge/
// motion_judge.h) and a model's own clip replayed through assimp in this
// process (the importer reads it in a child process, or through its own glTF
// reader), keys interpolated here.
#pragma once

#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include "motion_judge.h"

namespace judge {

// ------------------------------------------------------ a model's own clip

// A model read by assimp in this process (the importer reads it in a child
// process, or through its own glTF reader): nodes, the first clip's keys
// interpolated here (positions and scales linearly, rotations by slerp), and
// the bind-pose vertices of each bone.
struct ClipReplay {
    Assimp::Importer importer;
    const aiScene *scene = nullptr;
    std::vector<const aiNode *> nodes;  // parents first
    std::vector<int> parent;
    std::map<std::string, int> index;
    std::vector<const aiNodeAnim *> track;  // per node, or null
    double ticks = 25;                      // per second
    double start = 0, end = 0;              // seconds: the first and last key of the clip

    bool load(const std::string &path, std::string &error) {
        importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, false);
        scene = importer.ReadFile(path, 0);
        if (!scene) return error = path + ": " + importer.GetErrorString(), false;
        walk(scene->mRootNode, -1);
        track.assign(nodes.size(), nullptr);
        if (!scene->mNumAnimations) return error = path + ": no clip", false;
        const aiAnimation &a = *scene->mAnimations[0];
        if (a.mTicksPerSecond > 0) ticks = a.mTicksPerSecond;
        double lo = 1e300, hi = -1e300;
        for (unsigned c = 0; c < a.mNumChannels; ++c) {
            const aiNodeAnim *ch = a.mChannels[c];
            auto it = index.find(ch->mNodeName.C_Str());
            if (it == index.end()) continue;
            track[(size_t)it->second] = ch;
            auto span = [&](double first, double last) { lo = std::min(lo, first), hi = std::max(hi, last); };
            if (ch->mNumPositionKeys) span(ch->mPositionKeys[0].mTime, ch->mPositionKeys[ch->mNumPositionKeys - 1].mTime);
            if (ch->mNumRotationKeys) span(ch->mRotationKeys[0].mTime, ch->mRotationKeys[ch->mNumRotationKeys - 1].mTime);
            if (ch->mNumScalingKeys) span(ch->mScalingKeys[0].mTime, ch->mScalingKeys[ch->mNumScalingKeys - 1].mTime);
        }
        if (lo > hi) return error = path + ": the clip has no keys", false;
        start = lo / ticks, end = hi / ticks;
        return true;
    }
    void walk(const aiNode *n, int p) {
        index.emplace(n->mName.C_Str(), (int)nodes.size());
        nodes.push_back(n);
        parent.push_back(p);
        const int me = (int)nodes.size() - 1;
        for (unsigned c = 0; c < n->mNumChildren; ++c) walk(n->mChildren[c], me);
    }
    static Xf of(const aiMatrix4x4 &a) {
        Xf r;
        const double m[3][4] = {{a.a1, a.a2, a.a3, a.a4}, {a.b1, a.b2, a.b3, a.b4}, {a.c1, a.c2, a.c3, a.c4}};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 4; ++j) r.m[i][j] = m[i][j];
        return r;
    }
    // Key pair around tick t and the fraction between them.
    template <class Key>
    static void around(const Key *keys, unsigned n, double t, unsigned &k, double &f) {
        k = 0;
        while (k + 1 < n && keys[k + 1].mTime <= t) ++k;
        f = 0;
        if (k + 1 < n && keys[k + 1].mTime > keys[k].mTime)
            f = std::max(0.0, std::min(1.0, (t - keys[k].mTime) / (keys[k + 1].mTime - keys[k].mTime)));
    }
    static aiVector3D lerp(const aiVectorKey *keys, unsigned n, double t) {
        unsigned k;
        double f;
        around(keys, n, t, k, f);
        if (k + 1 >= n) return keys[k].mValue;
        return keys[k].mValue + (keys[k + 1].mValue - keys[k].mValue) * (ai_real)f;
    }
    std::vector<Xf> world(double seconds) const {
        const double t = seconds * ticks;
        std::vector<Xf> w(nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) {
            Xf local = of(nodes[i]->mTransformation);
            if (const aiNodeAnim *ch = track[i]) {
                aiVector3D pos, scl(1, 1, 1);
                aiQuaternion rot;
                aiVector3D rest_s, rest_p;
                aiQuaternion rest_q;
                nodes[i]->mTransformation.Decompose(rest_s, rest_q, rest_p);
                pos = ch->mNumPositionKeys ? lerp(ch->mPositionKeys, ch->mNumPositionKeys, t) : rest_p;
                scl = ch->mNumScalingKeys ? lerp(ch->mScalingKeys, ch->mNumScalingKeys, t) : rest_s;
                rot = rest_q;
                if (ch->mNumRotationKeys) {
                    unsigned k;
                    double f;
                    around(ch->mRotationKeys, ch->mNumRotationKeys, t, k, f);
                    rot = ch->mRotationKeys[k].mValue;
                    if (k + 1 < ch->mNumRotationKeys)
                        aiQuaternion::Interpolate(rot, ch->mRotationKeys[k].mValue, ch->mRotationKeys[k + 1].mValue, (ai_real)f);
                }
                local = of(aiMatrix4x4(scl, rot, pos));
            }
            w[i] = parent[i] < 0 ? local : w[(size_t)parent[i]] * local;
        }
        return w;
    }
    // The vertices whose largest weight is on `bone`, in the bone's own frame
    // (through its offset matrix, the inverse bind).
    std::vector<V3> bone_vertices(const std::string &bone) const {
        std::vector<V3> out;
        for (unsigned mi = 0; mi < scene->mNumMeshes; ++mi) {
            const aiMesh &m = *scene->mMeshes[mi];
            std::vector<double> best(m.mNumVertices, 0);
            std::vector<int> owner(m.mNumVertices, -1);
            for (unsigned b = 0; b < m.mNumBones; ++b)
                for (unsigned k = 0; k < m.mBones[b]->mNumWeights; ++k) {
                    const aiVertexWeight &w = m.mBones[b]->mWeights[k];
                    if (w.mWeight > best[w.mVertexId]) best[w.mVertexId] = w.mWeight, owner[w.mVertexId] = (int)b;
                }
            for (unsigned v = 0; v < m.mNumVertices; ++v) {
                if (owner[v] < 0 || bone != m.mBones[owner[v]]->mName.C_Str()) continue;
                const aiVector3D &p = m.mVertices[v];
                out.push_back(apply(of(m.mBones[owner[v]]->mOffsetMatrix), V3{p.x, p.y, p.z}));
            }
        }
        return out;
    }
};

}  // namespace judge
